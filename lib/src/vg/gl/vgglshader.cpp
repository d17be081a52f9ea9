// The back end's shader programs: one vertex and one fragment program text for both paths; the
// header in front of them says which path (and GLSL dialect) they are compiled for, the options which
// features are on. The texts make four programs: the general program; the plain image program for
// image fills that need nothing but the image (no scissor, highlight or stencil), whose vertex
// program also gives the image coordinate; the plain colour program for one-colour fills and
// strokes without scissor, which takes the colour and the stroke's coverage scale from the vertices
// (so fills and strokes of any colour and width draw in one call) and only scales the colour by the
// edge coverage; and the plain triangles program for textured triangles (text)
// without scissor or highlight, whose fragment program only fetches the texel and tints it. A
// software rasteriser runs the plain ones at a fraction of the general program's cost.

#include "vgglrecords.h"

namespace qm::vggl {

const char* const HEADER_GL2 = "#define NANOVG_GL2 1\n#define UNIFORMARRAY_SIZE 12\n\n";
const char* const HEADER_GL3 = "#version 150 core\n#define NANOVG_GL3 1\n#define UNIFORMARRAY_SIZE 12\n\n";

const char* const VERTEX_SHADER = R"glsl(
#ifdef NANOVG_GL3
in vec2 vertex;
in vec2 tcoord;
out vec2 ftcoord;
out vec2 fpos;
#ifdef PLAIN_IMAGE
out vec2 fimage;
#endif
#ifdef PLAIN_COLOR
in vec4 vcolor;
in float vmult;
out vec4 fcolor;
out float fmult;
#endif
#else
attribute vec2 vertex;
attribute vec2 tcoord;
varying vec2 ftcoord;
varying vec2 fpos;
#ifdef PLAIN_IMAGE
varying vec2 fimage;
#endif
#ifdef PLAIN_COLOR
attribute vec4 vcolor;
attribute float vmult;
varying vec4 fcolor;
varying float fmult;
#endif
#endif
// View offset (x, y) and size (z, w) in logical pixels.
uniform vec4 viewSize;
#ifdef PLAIN_IMAGE
// The fragment program's uniforms: the paint transform (3 to 5) and the image's extent (9).
uniform vec4 frag[UNIFORMARRAY_SIZE];
#endif

void main(void) {
#ifdef PLAIN_IMAGE
    // The image coordinate is an affine function of the position: computed here once per vertex
    // and interpolated, the rasteriser's texture fetch reads it straight from its input.
    fimage = (mat3(frag[3].xyz, frag[4].xyz, frag[5].xyz) * vec3(vertex, 1.0)).xy / frag[9].xy;
#endif
#ifdef PLAIN_COLOR
    // The same for every vertex of a shape, so the interpolated values are the shape's own.
    fcolor = vcolor;
    fmult = vmult;
#endif
    ftcoord = tcoord;
    fpos = vertex;
    gl_Position = vec4(2.0 * (viewSize.x + vertex.x) / viewSize.z - 1.0,
                       1.0 - 2.0 * (viewSize.y + vertex.y) / viewSize.w, 0.0, 1.0);
}
)glsl";

const char* const FRAGMENT_SHADER = R"glsl(
#ifdef NANOVG_GL3
in vec2 ftcoord;
in vec2 fpos;
#ifdef PLAIN_IMAGE
in vec2 fimage;
#endif
#ifdef PLAIN_COLOR
in vec4 fcolor;
in float fmult;
#endif
out vec4 outColor;
#define TEXEL(t, c) texture(t, c)
#define FRAG_COLOR outColor
#else
varying vec2 ftcoord;
varying vec2 fpos;
#ifdef PLAIN_IMAGE
varying vec2 fimage;
#endif
#ifdef PLAIN_COLOR
varying vec4 fcolor;
varying float fmult;
#endif
#define TEXEL(t, c) texture2D(t, c)
#define FRAG_COLOR gl_FragColor
#endif
uniform vec4 frag[UNIFORMARRAY_SIZE];
uniform sampler2D tex;

#define scissorMat mat3(frag[0].xyz, frag[1].xyz, frag[2].xyz)
#define paintMat mat3(frag[3].xyz, frag[4].xyz, frag[5].xyz)
#define innerCol frag[6]
#define outerCol frag[7]
#define scissorExt frag[8].xy
#define scissorScale frag[8].zw
#define extent frag[9].xy
#define radius frag[9].z
#define feather frag[9].w
#ifdef PLAIN_COLOR
#define strokeMult fmult
#else
#define strokeMult frag[10].x
#endif
#define strokeThr frag[10].y
#define texKind int(frag[10].z)
#define shaderType int(frag[10].w)
#define pulse frag[11].x
#define highlight frag[11].y

// Signed distance from a rounded box of half size ext and corner radius rad.
float boxDistance(vec2 pt, vec2 ext, float rad) {
    vec2 d = abs(pt) - (ext - vec2(rad, rad));
    return min(max(d.x, d.y), 0.0) + length(max(d, 0.0)) - rad;
}

float scissorMask(vec2 p) {
    vec2 s = abs((scissorMat * vec3(p, 1.0)).xy) - scissorExt;
    s = vec2(0.5, 0.5) - s * scissorScale;
    return clamp(s.x, 0.0, 1.0) * clamp(s.y, 0.0, 1.0);
}

// Coverage across a fringe or stroke (u) and along a butt cap (v).
float strokeMask() {
    return min(1.0, (1.0 - abs(ftcoord.x * 2.0 - 1.0)) * strokeMult) * min(1.0, ftcoord.y);
}

// The edge coverage with antialiasing on, 1 without; with stencil strokes, a fragment whose coverage
// is below strokeThr (the core pass of a stroke) is dropped; the plain colour program never draws
// those passes.
float edgeCoverage() {
#ifdef EDGE_AA
    float strokeAlpha = strokeMask();
#if defined(STENCIL_STROKES) && !defined(PLAIN_COLOR)
    if (strokeAlpha < strokeThr) discard;
#endif
    return strokeAlpha;
#else
    return 1.0;
#endif
}

// Nearly black and nearly white texels blink: mixed towards their inverse by the pulse.
vec4 highlightStep(vec4 c) {
    if (highlight != 0.0 && any(greaterThanEqual(abs(c.rgb - vec3(0.5)), vec3(0.48)))) {
        c.rgb = mix(c.rgb, vec3(1.0) - c.rgb, pulse);
    }
    return c;
}

vec4 textureKind(vec4 c) {
    if (texKind == 1) c = vec4(c.rgb * c.a, c.a);
    if (texKind == 2) c = vec4(c.x);
    return c;
}

#ifdef PLAIN_IMAGE
// An image fill without scissor, highlight or stencil: the general program's image branch alone,
// the image coordinate interpolated from the vertices (the paint keeps the axes, so it is affine in
// the position) and every other step the same, so that the pixels are the general program's.
void main(void) {
    vec4 result = textureKind(TEXEL(tex, fimage)) * innerCol * edgeCoverage();
    FRAG_COLOR = result;
}
#elif defined(PLAIN_TRIANGLES)
// Textured triangles without scissor or highlight: the general program's textured branch at the
// triangles' own coordinates, which leaves the texel times the colour.
void main(void) {
    vec4 result = textureKind(TEXEL(tex, ftcoord)) * innerCol;
    FRAG_COLOR = result;
}
#elif defined(PLAIN_COLOR)
// A one-colour fill or stroke without scissor: the general program's gradient branch with equal
// colours and no scissor, which leaves the colour times the edge coverage; the colour and the
// stroke's coverage scale come from the vertices.
void main(void) {
    vec4 result = fcolor * edgeCoverage();
    FRAG_COLOR = result;
}
#else
void main(void) {
    vec4 result = vec4(0.0);
#ifdef SCISSORING
    float scissor = scissorMask(fpos);
#else
    float scissor = 1.0;
#endif
    float strokeAlpha = edgeCoverage();
    vec2 pt = (paintMat * vec3(fpos, 1.0)).xy;
    if (shaderType == 0) {
        // Gradient: solid colours are a gradient of equal colours.
        float t = clamp((boxDistance(pt, extent, radius) + feather * 0.5) / feather, 0.0, 1.0);
        result = mix(innerCol, outerCol, t) * strokeAlpha * scissor;
    } else if (shaderType == 2) {
        // Stencil fill.
        result = vec4(1.0, 1.0, 1.0, 1.0);
    } else {
        // Image (1) at the paint position, textured triangles (3) at their own coordinates:
        // one texture fetch for both.
        bool image = shaderType == 1;
        vec4 color = textureKind(highlightStep(TEXEL(tex, image ? pt / extent : ftcoord)));
        result = color * innerCol * (image ? strokeAlpha : 1.0) * scissor;
    }
    FRAG_COLOR = result;
}
#endif
)glsl";

const char* const PLAIN_IMAGE_OPTION = "#define PLAIN_IMAGE 1\n";
const char* const PLAIN_COLOR_OPTION = "#define PLAIN_COLOR 1\n";
const char* const PLAIN_TRIANGLES_OPTION = "#define PLAIN_TRIANGLES 1\n";

const char* const SPOILT_SHADER_TAIL = "\nthis line is not GLSL\n";

} // namespace qm::vggl
