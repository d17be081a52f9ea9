#pragma once
// For tests of the OpenGL back end only: spoils the fragment program of every back end created
// while set, so that its compilation fails.

namespace qm {

void vggl_spoil_fragment_shader_for_tests(bool spoil);

} // namespace qm
