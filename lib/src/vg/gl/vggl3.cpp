// The OpenGL 3 path: "#version 150 core", alpha textures as red, mipmaps generated after the upload,
// and a vertex array made by each flush in the current context.

#include "vgglbackend.h"

#include <QOpenGLVersionFunctionsFactory>

namespace qm {

using GL3Backend = vggl::Backend<true>;

bool nvgLoadFunctionsGL3() {
    return GL3Backend::load_functions();
}

NVGcontext* nvgCreateGL3(s32 flags) {
    return GL3Backend::create(flags);
}

void nvgDeleteGL3(NVGcontext* ctx) {
    nvgDeleteInternal(ctx);
}

} // namespace qm
