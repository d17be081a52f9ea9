// The OpenGL 2 path: GLSL without a version line, alpha textures as luminance, mipmaps generated
// by a texture parameter.

#include "vgglbackend.h"

#include <QOpenGLVersionFunctionsFactory>

namespace qm {

namespace vggl {
bool g_spoil_fragment_shader = false;
} // namespace vggl

using GL2Backend = vggl::Backend<false>;

bool nvgLoadFunctionsGL2() {
    return GL2Backend::load_functions();
}

NVGcontext* nvgCreateGL2(s32 flags) {
    return GL2Backend::create(flags);
}

void nvgDeleteGL2(NVGcontext* ctx) {
    nvgDeleteInternal(ctx);
}

void vggl_spoil_fragment_shader_for_tests(bool spoil) {
    vggl::g_spoil_fragment_shader = spoil;
}

} // namespace qm
