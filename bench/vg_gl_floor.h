#pragma once
// The floor of the OpenGL frame benchmarks: a frame's pixels drawn with the least OpenGL work that
// can draw them, so its time is what any OpenGL renderer pays at least for that frame on this driver.
// One shader text (vertex colour, times an RGBA or one-channel texel for textured runs) built as one
// program per texel kind, so no fragment tests a uniform (on llvmpipe the canvas frame takes about a
// fifth less than with one program branching on the kind); one vertex buffer filled once with the
// whole scene; one draw per run of triangles sharing a texture; every texture uploaded once; no
// stencil test, no culling, no per-frame upload. The frame's clear is the renderer's (FRAME_CLEAR):
// the stencil the floor never tests is cleared all the same, since the renderer cannot draw a frame
// without it.
//  - Build: floor_init with the context current, the scene's geometry appended (floor_run starts a
//    run with a texture; floor_rounded_fill, floor_rounded_stroke and floor_quad add triangles, in
//    drawing order), then floor_upload; floor_term frees every GL object. A gl_floor belongs to the
//    context current at floor_init and to the thread of that context.
//  - Draw: the caller binds the framebuffer, clears FRAME_CLEAR, calls floor_draw and waits
//    (glFinish) inside its timed window; floor_unbind afterwards, outside it, unbinds the floor's
//    objects. The floor counts on what the renderer leaves behind after a frame: no culling, no
//    depth, stencil or scissor test.
//  - The rounded rectangles are antialiased as the renderer does it: a fill is solid up to half a
//    pixel inside its edge and fades to nothing half a pixel outside; a stroke of one pixel fades
//    from its middle line to nothing one pixel to either side.
// Beside the floor: frame_side_at, the order in which a benchmark runs its three sides (ours, the
// floor, QPainter) within one round; frame_rounds and report_sides, the sides' times and counters;
// floor_compare and floor_check, the tolerant comparison that shows the floor draws the renderer's
// pixels.

#include "bench_support.h"
#include "qm/core/base.h"

#include <benchmark/benchmark.h>

#include <QOpenGLContext>
#include <QOpenGLFunctions_3_2_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace qm::bench {

// ---- the sides of a frame benchmark ----

// What every side's OpenGL frame clears before it draws: the colour and the stencil. The renderer
// needs a zero stencil at the start of each frame (its fills of shapes that are not convex count
// the windings there, and a canvas clears it every frame), so the floor pays that clear too.
constexpr GLbitfield FRAME_CLEAR = GL_COLOR_BUFFER_BIT | GL_STENCIL_BUFFER_BIT;

// The three sides a frame benchmark times in one loop: the renderer, the floor and QPainter.
enum class frame_side { ours, floor, qpainter };
constexpr int FRAME_SIDES = 3;

// The side that runs at `position` (0, 1, 2) of round `round`: the first side moves on by one each
// round, so over three rounds each side runs once first, once second and once last.
inline frame_side frame_side_at(u64 round, int position) {
    return frame_side((round + u64(position)) % FRAME_SIDES);
}

// The sides' times over a benchmark's rounds.
struct frame_rounds {
    double total_us[FRAME_SIDES] = {}; // by frame_side
    std::vector<double> ratios;        // per round: ours over QPainter
};

inline void frame_rounds_add(frame_rounds& rounds, const double (&round_us)[FRAME_SIDES]) {
    for (int side = 0; side < FRAME_SIDES; side++)
        rounds.total_us[side] += round_us[side];
    const double qpainter = round_us[int(frame_side::qpainter)];
    if (qpainter > 0) rounds.ratios.push_back(round_us[int(frame_side::ours)] / qpainter);
}

// The sides' counters: "ours_us", "floor_us", "qpainter_us" (the means over the iterations),
// "ours_vs_floor" (the headline: what the renderer costs beyond the least OpenGL work of the frame),
// "time_vs_qpainter" and "floor_vs_qpainter" (the ratios of the totals) and "median_ratio" (the
// median of the rounds' ratios of ours to QPainter).
inline void report_sides(benchmark::State& state, frame_rounds& rounds) {
    const double n = double(state.iterations());
    const double ours = rounds.total_us[int(frame_side::ours)];
    const double floor = rounds.total_us[int(frame_side::floor)];
    const double qpainter = rounds.total_us[int(frame_side::qpainter)];
    state.counters["ours_us"] = n > 0 ? ours / n : 0;
    state.counters["floor_us"] = n > 0 ? floor / n : 0;
    state.counters["qpainter_us"] = n > 0 ? qpainter / n : 0;
    state.counters["time_vs_qpainter"] = qpainter > 0 ? ours / qpainter : 0;
    state.counters["floor_vs_qpainter"] = qpainter > 0 ? floor / qpainter : 0;
    state.counters["ours_vs_floor"] = floor > 0 ? ours / floor : 0;
    state.counters["median_ratio"] = median(rounds.ratios);
}

// ---- the floor ----

// What a run's fragments multiply their vertex colour with.
enum class floor_texel { none, rgba, red };
constexpr int FLOOR_TEXELS = 3;

struct floor_vertex {
    f32 x, y;    // pixels, origin at the top left
    f32 u, v;    // texture coordinate (0..1); unused in untextured runs
    f32 rgba[4]; // premultiplied colour
};

// A run of triangles drawn with one glDrawArrays.
struct floor_run_t {
    GLuint texture = 0;
    floor_texel texel = floor_texel::none;
    s32 first = 0;
    s32 count = 0;
};

struct gl_floor {
    QOpenGLFunctions_3_2_Core* gl = nullptr;
    GLuint programs[FLOOR_TEXELS] = {}; // by floor_texel
    GLuint vertex_array = 0;
    GLuint buffer = 0;
    std::vector<GLuint> textures; // owned
    std::vector<floor_run_t> runs;
    std::vector<floor_vertex> vertices; // the scene, kept after the upload for its size
};

// Premultiplied colour of straight components.
struct floor_color {
    f32 r, g, b, a;
};

inline bool floor_compile(QOpenGLFunctions_3_2_Core* gl, GLuint shader, const char* const* texts, int count,
                          const char* kind) {
    gl->glShaderSource(shader, count, texts, nullptr);
    gl->glCompileShader(shader);
    GLint status = 0;
    gl->glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
    if (status == GL_TRUE) return true;
    char log[512] = "";
    gl->glGetShaderInfoLog(shader, sizeof(log), nullptr, log);
    std::fprintf(stderr, "floor: the %s shader does not compile: %s\n", kind, log);
    return false;
}

// The program of one texel kind (the fragment text with TEXEL set to it), or 0 (printed).
inline GLuint floor_program(QOpenGLFunctions_3_2_Core* gl, floor_texel texel) {
    static const char* const vertex_text = R"glsl(#version 150 core
in vec2 position;
in vec2 texcoord;
in vec4 color;
uniform vec2 view;
out vec2 ftexcoord;
out vec4 fcolor;
void main(void) {
    ftexcoord = texcoord;
    fcolor = color;
    gl_Position = vec4(2.0 * position.x / view.x - 1.0, 1.0 - 2.0 * position.y / view.y, 0.0, 1.0);
}
)glsl";
    static const char* const fragment_text = R"glsl(
in vec2 ftexcoord;
in vec4 fcolor;
uniform sampler2D image;
out vec4 outColor;
void main(void) {
#if TEXEL == 0
    outColor = fcolor;
#elif TEXEL == 1
    outColor = fcolor * texture(image, ftexcoord);
#else
    outColor = fcolor * texture(image, ftexcoord).r;
#endif
}
)glsl";
    static const char* const texel_lines[] = {"#version 150 core\n#define TEXEL 0\n",
                                              "#version 150 core\n#define TEXEL 1\n",
                                              "#version 150 core\n#define TEXEL 2\n"};
    const char* const fragment_texts[] = {texel_lines[int(texel)], fragment_text};
    const GLuint vertex = gl->glCreateShader(GL_VERTEX_SHADER);
    const GLuint fragment = gl->glCreateShader(GL_FRAGMENT_SHADER);
    GLuint program = gl->glCreateProgram();
    bool built = floor_compile(gl, vertex, &vertex_text, 1, "vertex") &&
                 floor_compile(gl, fragment, fragment_texts, 2, "fragment");
    if (built) {
        gl->glAttachShader(program, vertex);
        gl->glAttachShader(program, fragment);
        gl->glBindAttribLocation(program, 0, "position");
        gl->glBindAttribLocation(program, 1, "texcoord");
        gl->glBindAttribLocation(program, 2, "color");
        gl->glLinkProgram(program);
        GLint status = 0;
        gl->glGetProgramiv(program, GL_LINK_STATUS, &status);
        built = status == GL_TRUE;
        if (!built) std::fprintf(stderr, "floor: the program does not link\n");
    }
    gl->glDeleteShader(vertex);
    gl->glDeleteShader(fragment);
    if (built) return program;
    gl->glDeleteProgram(program);
    return 0;
}

// The programs and the empty vertex buffer in the current context; false (printed on standard error)
// without an OpenGL 3.2 context or when a program does not build.
inline bool floor_init(gl_floor& floor) {
    QOpenGLContext* context = QOpenGLContext::currentContext();
    if (!context) return false;
    floor.gl = QOpenGLVersionFunctionsFactory::get<QOpenGLFunctions_3_2_Core>(context);
    if (!floor.gl || !floor.gl->initializeOpenGLFunctions()) {
        std::fprintf(stderr, "floor: no OpenGL 3.2 core functions\n");
        floor.gl = nullptr;
        return false;
    }
    for (int texel = 0; texel < FLOOR_TEXELS; texel++) {
        floor.programs[texel] = floor_program(floor.gl, floor_texel(texel));
        if (floor.programs[texel] == 0) return false;
    }
    floor.gl->glGenVertexArrays(1, &floor.vertex_array);
    floor.gl->glGenBuffers(1, &floor.buffer);
    return true;
}

// A texture of width × height texels uploaded now (GL_RGBA: four bytes a texel; GL_RED: one),
// sampled linearly, clamped at its edges; kept by the floor.
inline GLuint floor_add_texture(gl_floor& floor, s32 width, s32 height, GLenum format, const void* pixels) {
    QOpenGLFunctions_3_2_Core* gl = floor.gl;
    GLuint texture = 0;
    gl->glGenTextures(1, &texture);
    gl->glBindTexture(GL_TEXTURE_2D, texture);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl->glTexImage2D(GL_TEXTURE_2D, 0, GLint(format == GL_RED ? GL_R8 : GL_RGBA8), width, height, 0, format,
                     GL_UNSIGNED_BYTE, pixels);
    gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    gl->glBindTexture(GL_TEXTURE_2D, 0);
    floor.textures.push_back(texture);
    return texture;
}

// The triangles appended from now on are drawn with this texture (0 and floor_texel::none: none);
// a run of the same texture as the last one continues it.
inline void floor_run(gl_floor& floor, GLuint texture, floor_texel texel) {
    if (!floor.runs.empty() && floor.runs.back().texture == texture && floor.runs.back().texel == texel)
        return;
    floor.runs.push_back({texture, texel, s32(floor.vertices.size()), 0});
}

inline void floor_vertex_add(gl_floor& floor, f32 x, f32 y, f32 u, f32 v, floor_color c, f32 coverage) {
    const f32 a = c.a * coverage;
    floor.vertices.push_back({x, y, u, v, {c.r * a, c.g * a, c.b * a, a}});
    if (floor.runs.empty()) floor_run(floor, 0, floor_texel::none);
    floor.runs.back().count++;
}

// The outline of the rounded rectangle x, y, w, h with corner radius r, moved outwards by `offset`
// (inwards when negative; r + offset must not be negative): SEGMENTS straight pieces per corner.
constexpr int FLOOR_CORNER_SEGMENTS = 6;
inline std::vector<f32> floor_outline(f32 x, f32 y, f32 w, f32 h, f32 r, f32 offset) {
    const f32 centres[4][2] = {
        {x + w - r, y + r}, {x + w - r, y + h - r}, {x + r, y + h - r}, {x + r, y + r}};
    const f32 radius = r + offset;
    std::vector<f32> points;
    for (int corner = 0; corner < 4; corner++) {
        for (int step = 0; step <= FLOOR_CORNER_SEGMENTS; step++) {
            // From the top-right corner clockwise on the screen (y grows downwards).
            const f32 angle =
                f32(M_PI) * (-0.5f + 0.5f * f32(corner) + 0.5f * f32(step) / FLOOR_CORNER_SEGMENTS);
            points.push_back(centres[corner][0] + radius * std::cos(angle));
            points.push_back(centres[corner][1] + radius * std::sin(angle));
        }
    }
    return points;
}

// The band between two outlines of the same rectangle, its coverage going from inner to outer.
inline void floor_band(gl_floor& floor, const std::vector<f32>& inner, f32 inner_coverage,
                       const std::vector<f32>& outer, f32 outer_coverage, floor_color c) {
    const size_t n = inner.size() / 2;
    for (size_t i = 0; i < n; i++) {
        const size_t j = (i + 1) % n;
        floor_vertex_add(floor, inner[2 * i], inner[2 * i + 1], 0, 0, c, inner_coverage);
        floor_vertex_add(floor, outer[2 * i], outer[2 * i + 1], 0, 0, c, outer_coverage);
        floor_vertex_add(floor, outer[2 * j], outer[2 * j + 1], 0, 0, c, outer_coverage);
        floor_vertex_add(floor, inner[2 * i], inner[2 * i + 1], 0, 0, c, inner_coverage);
        floor_vertex_add(floor, outer[2 * j], outer[2 * j + 1], 0, 0, c, outer_coverage);
        floor_vertex_add(floor, inner[2 * j], inner[2 * j + 1], 0, 0, c, inner_coverage);
    }
}

// A filled rounded rectangle, antialiased: solid to half a pixel inside the edge, then a one-pixel
// fringe fading out.
inline void floor_rounded_fill(gl_floor& floor, f32 x, f32 y, f32 w, f32 h, f32 r, floor_color c) {
    const std::vector<f32> inner = floor_outline(x, y, w, h, r, -0.5f);
    const size_t n = inner.size() / 2;
    for (size_t i = 1; i + 1 < n; i++) {
        floor_vertex_add(floor, inner[0], inner[1], 0, 0, c, 1);
        floor_vertex_add(floor, inner[2 * i], inner[2 * i + 1], 0, 0, c, 1);
        floor_vertex_add(floor, inner[2 * i + 2], inner[2 * i + 3], 0, 0, c, 1);
    }
    floor_band(floor, inner, 1, floor_outline(x, y, w, h, r, 0.5f), 0, c);
}

// A one-pixel stroke along the rounded rectangle's edge, antialiased: full on the edge, fading to
// nothing one pixel to either side.
inline void floor_rounded_stroke(gl_floor& floor, f32 x, f32 y, f32 w, f32 h, f32 r, floor_color c) {
    const std::vector<f32> middle = floor_outline(x, y, w, h, r, 0);
    floor_band(floor, floor_outline(x, y, w, h, r, -1), 0, middle, 1, c);
    floor_band(floor, middle, 1, floor_outline(x, y, w, h, r, 1), 0, c);
}

// The rectangle x0, y0 .. x1, y1 showing the texture's s0, t0 .. s1, t1, times the colour.
inline void floor_quad(gl_floor& floor, f32 x0, f32 y0, f32 x1, f32 y1, f32 s0, f32 t0, f32 s1, f32 t1,
                       floor_color c) {
    floor_vertex_add(floor, x0, y0, s0, t0, c, 1);
    floor_vertex_add(floor, x1, y1, s1, t1, c, 1);
    floor_vertex_add(floor, x1, y0, s1, t0, c, 1);
    floor_vertex_add(floor, x0, y0, s0, t0, c, 1);
    floor_vertex_add(floor, x0, y1, s0, t1, c, 1);
    floor_vertex_add(floor, x1, y1, s1, t1, c, 1);
}

// Fills the vertex buffer with the scene once, describes it to the vertex array and sets the
// uniforms that never change for a view of width × height pixels.
inline void floor_upload(gl_floor& floor, s32 width, s32 height) {
    QOpenGLFunctions_3_2_Core* gl = floor.gl;
    gl->glBindVertexArray(floor.vertex_array);
    gl->glBindBuffer(GL_ARRAY_BUFFER, floor.buffer);
    gl->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(floor.vertices.size() * sizeof(floor_vertex)),
                     floor.vertices.data(), GL_STATIC_DRAW);
    gl->glEnableVertexAttribArray(0);
    gl->glEnableVertexAttribArray(1);
    gl->glEnableVertexAttribArray(2);
    gl->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(floor_vertex), nullptr);
    gl->glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(floor_vertex),
                              reinterpret_cast<const void*>(offsetof(floor_vertex, u)));
    gl->glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, sizeof(floor_vertex),
                              reinterpret_cast<const void*>(offsetof(floor_vertex, rgba)));
    gl->glBindVertexArray(0);
    gl->glBindBuffer(GL_ARRAY_BUFFER, 0);
    for (GLuint program : floor.programs) {
        gl->glUseProgram(program);
        gl->glUniform2f(gl->glGetUniformLocation(program, "view"), f32(width), f32(height));
        const GLint image = gl->glGetUniformLocation(program, "image");
        if (image >= 0) gl->glUniform1i(image, 0);
    }
    gl->glUseProgram(0);
}

// Draws the scene into the bound framebuffer (its viewport set): the vertex array, premultiplied
// blending and one draw per run, the program switched when the texel kind changes. The caller
// clears before and waits after.
inline void floor_draw(const gl_floor& floor) {
    QOpenGLFunctions_3_2_Core* gl = floor.gl;
    gl->glBindVertexArray(floor.vertex_array);
    gl->glEnable(GL_BLEND);
    gl->glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
    gl->glActiveTexture(GL_TEXTURE0);
    int texel = -1;
    for (const floor_run_t& run : floor.runs) {
        if (int(run.texel) != texel) {
            texel = int(run.texel);
            gl->glUseProgram(floor.programs[texel]);
        }
        if (run.texture != 0) gl->glBindTexture(GL_TEXTURE_2D, run.texture);
        gl->glDrawArrays(GL_TRIANGLES, run.first, run.count);
    }
}

// Unbinds what floor_draw bound, outside the timed window. Blending stays on, as the renderer
// leaves it.
inline void floor_unbind(const gl_floor& floor) {
    QOpenGLFunctions_3_2_Core* gl = floor.gl;
    gl->glBindTexture(GL_TEXTURE_2D, 0);
    gl->glBindVertexArray(0);
    gl->glUseProgram(0);
}

inline void floor_term(gl_floor& floor) {
    QOpenGLFunctions_3_2_Core* gl = floor.gl;
    if (!gl) return;
    if (!floor.textures.empty()) gl->glDeleteTextures(GLsizei(floor.textures.size()), floor.textures.data());
    if (floor.buffer != 0) gl->glDeleteBuffers(1, &floor.buffer);
    if (floor.vertex_array != 0) gl->glDeleteVertexArrays(1, &floor.vertex_array);
    for (GLuint program : floor.programs)
        if (program != 0) gl->glDeleteProgram(program);
    floor = gl_floor{};
}

// ---- showing that the floor draws the renderer's pixels ----

// The RGBA bytes of the bound framebuffer's width × height pixels.
inline std::vector<u8> floor_read_pixels(QOpenGLFunctions_3_2_Core* gl, s32 width, s32 height) {
    std::vector<u8> pixels(size_t(width) * size_t(height) * 4);
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 1);
    gl->glReadPixels(0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, pixels.data());
    gl->glPixelStorei(GL_PACK_ALIGNMENT, 4);
    return pixels;
}

// How far two pictures of the same size are apart: the share of pixels whose colour differs in some
// channel by more than the tolerance, the largest difference of any channel and the mean of all.
struct floor_difference {
    double off_share = 1;
    int largest = 255;
    double mean = 255;
};

inline floor_difference floor_compare(const std::vector<u8>& a, const std::vector<u8>& b, int tolerance) {
    floor_difference result;
    if (a.size() != b.size() || a.empty()) return result;
    size_t off = 0;
    u64 sum = 0;
    int largest = 0;
    for (size_t i = 0; i < a.size(); i += 4) {
        int pixel = 0;
        for (size_t c = 0; c < 4; c++) {
            const int d = std::abs(int(a[i + c]) - int(b[i + c]));
            sum += u64(d);
            pixel = std::max(pixel, d);
        }
        largest = std::max(largest, pixel);
        if (pixel > tolerance) off++;
    }
    result.off_share = double(off) / double(a.size() / 4);
    result.largest = largest;
    result.mean = double(sum) / double(a.size());
    return result;
}

// The floor's frame counts as the renderer's when at most FLOOR_PIXELS_OFF_AT_MOST of its pixels
// differ by more than FLOOR_PIXEL_TOLERANCE in a channel: the rounded corners are cut into other
// straight pieces. A missing photo, glyph run or stroke puts several percent of the pixels off.
constexpr int FLOOR_PIXEL_TOLERANCE = 8;
constexpr double FLOOR_PIXELS_OFF_AT_MOST = 0.002;

// Shows that the floor draws the renderer's frame: the counter "floor_pixels_off_pct" gets the share
// of pixels off, and when the frames differ the benchmark ends with an error that gives the figures.
// False in that case.
inline bool floor_check(benchmark::State& state, const std::vector<u8>& ours, const std::vector<u8>& floor) {
    const floor_difference difference = floor_compare(ours, floor, FLOOR_PIXEL_TOLERANCE);
    state.counters["floor_pixels_off_pct"] = difference.off_share * 100;
    if (difference.off_share <= FLOOR_PIXELS_OFF_AT_MOST) return true;
    const std::string error =
        "the floor draws other pixels than the renderer: " + std::to_string(difference.off_share * 100) +
        " % differ, by up to " + std::to_string(difference.largest);
    state.SkipWithError(error.c_str());
    return false;
}

} // namespace qm::bench
