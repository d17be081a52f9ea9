#include "support/core_fixture.h"
