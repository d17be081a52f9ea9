#pragma once
// The records of the vector renderer's OpenGL back end, shared by both paths: the back-end context,
// textures, recorded calls and paths, the uniform block, the shader texts and the blend conversion.
// One back-end context per renderer context, reached through its userPtr; GUI thread only.

#include "qm/vg/gl/vggl.h"
#include "qm/vg/vgbackend.h"
#include "vg/vginternal.h"

#include <qopengl.h>

namespace qm::vggl {

extern const char* const HEADER_GL2;
extern const char* const HEADER_GL3;
extern const char* const VERTEX_SHADER;
extern const char* const FRAGMENT_SHADER;
extern const char* const PLAIN_IMAGE_OPTION;
extern const char* const PLAIN_COLOR_OPTION;
extern const char* const PLAIN_TRIANGLES_OPTION;
extern const char* const SPOILT_SHADER_TAIL;
// Set by the test seam: the next back ends get a fragment program that does not compile.
extern bool g_spoil_fragment_shader;

enum CallType : s32 {
    CALL_NONE = 0,
    CALL_FILL = 1,
    CALL_CONVEXFILL = 2,
    CALL_STROKE = 3,
    CALL_TRIANGLES = 4,
};

enum ShaderType : s32 {
    SHADER_FILLGRAD = 0,
    SHADER_FILLIMG = 1,
    SHADER_SIMPLE = 2,
    SHADER_IMG = 3,
};

enum TextureKind : s32 {
    TEXKIND_PREMULTIPLIED = 0,
    TEXKIND_STRAIGHT = 1,
    TEXKIND_ALPHA = 2,
};

// The programs a call may be drawn with: the general one, or a plain one that gives the same
// pixels for the calls it takes with less work per fragment.
enum ProgramKind : s32 {
    PROGRAM_GENERAL = 0,
    PROGRAM_PLAIN_IMAGE = 1, // image fills without scissor or highlight, the paint keeping the axes
    PROGRAM_PLAIN_COLOR = 2, // one-colour convex fills and strokes without scissor, colour in the vertices
    PROGRAM_PLAIN_TRIANGLES = 3, // textured triangles (text) without scissor or highlight
    PROGRAM_COUNT = 4,
};

enum UniformLoc : s32 {
    LOC_VIEWSIZE = 0,
    LOC_TEX = 1,
    LOC_FRAG = 2,
    LOC_COUNT = 3,
};

constexpr s32 UNIFORM_VECTORS = 12;
constexpr s32 FRAG_SIZE = 196; // 12 vectors of four floats, plus 4 bytes

struct Texture {
    s32 id; // 0 = free slot
    GLuint tex;
    s32 width, height;
    s32 type; // NVGtexture
    s32 flags;
};

struct Call {
    s32 type; // CallType
    s32 image;
    s32 pathOffset, pathCount;
    s32 triangleOffset, triangleCount; // a fill's cover quad, in vertices
    s32 indexOffset, indexCount;       // a triangle run (convex fills, triangles), in indices
    s32 uniformOffset;                 // bytes
    GLenum srcRGB, dstRGB, srcAlpha, dstAlpha;
    s32 plain; // ProgramKind: 0 the general program, or the plain program that draws it
};

struct Path {
    s32 fillOffset, fillCount;
    s32 strokeOffset, strokeCount;
};

// A vertex as the back end uploads it: the renderer's position and (u, v), then what the plain
// colour program reads from its vertices instead of a uniform block: the premultiplied colour and
// the stroke's coverage scale. So one-colour fills and strokes of any colour and width draw as one
// run; every other call leaves both at zero.
struct Vertex {
    f32 x, y, u, v;
    NVGcolor color;
    f32 strokeMult;
};

// The per-vertex paint of a call's vertices: a plain colour call's colour and stroke scale, zero for
// the others.
struct VertexPaint {
    NVGcolor color;
    f32 strokeMult;
};

// One uniform block: the 12 vectors uploaded as "frag".
struct FragUniforms {
    f32 scissorMat[12];
    f32 paintMat[12];
    NVGcolor innerCol;
    NVGcolor outerCol;
    f32 scissorExt[2];
    f32 scissorScale[2];
    f32 extent[2];
    f32 radius;
    f32 feather;
    f32 strokeMult;
    f32 strokeThr;
    f32 texKind;
    f32 type;
    f32 pulse;
    f32 highlight;
    f32 unused[2];
};
static_assert(sizeof(FragUniforms) == UNIFORM_VECTORS * 16);

struct Context {
    GLuint prog, frag, vert;
    GLint loc[LOC_COUNT];
    // The plain image program: the vertex program that also gives the image coordinate, the
    // image-only fragment program.
    GLuint plainProg, plainFrag, plainVert;
    GLint plainLoc[LOC_COUNT];
    // The plain colour program: the general vertex program, the colour-only fragment program.
    GLuint colorProg, colorFrag;
    GLint colorLoc[LOC_COUNT];
    // The plain triangles program: the general vertex program, the texel-only fragment program.
    GLuint trianglesProg, trianglesFrag;
    GLint trianglesLoc[LOC_COUNT];
    Texture* textures;
    f32 view[4];
    s32 ntextures, ctextures;
    s32 textureId;
    GLuint vertBuf;
    s32 fragSize;
    s32 flags;
    Call* calls;
    s32 ccalls, ncalls;
    Path* paths;
    s32 cpaths, npaths;
    Vertex* verts;
    s32 cverts, nverts;
    // The triangle runs' triangles as indices into the vertices: a fan or strip keeps each of its
    // vertices once instead of repeating the shared ones in every triangle.
    u32* indices;
    s32 cindices, nindices;
    GLuint indexBuf;
    u8* uniforms;
    s32 cuniforms, nuniforms;
    // Cached GL state.
    GLuint boundTexture;
    GLuint stencilMask;
    GLenum stencilFunc;
    GLint stencilFuncRef;
    GLuint stencilFuncMask;
    GLenum blendFunc[4];
    s32 programInUse; // during a flush: the ProgramKind of the current program
    s32 dummyTex;
    // The plain colour program's own vertex program (the colour and stroke scale from the vertices).
    GLuint colorVert;
    // Set by the tests: every call recorded from now on is drawn by the general program, one call a
    // shape, as the reference the plain programs' pixels are compared with.
    bool generalOnly;
};

inline s32 max_s32(s32 a, s32 b) {
    return a > b ? a : b;
}

inline void xform_to_mat3x4(f32* m3, const f32* t) {
    m3[0] = t[0];
    m3[1] = t[1];
    m3[2] = 0.0f;
    m3[3] = 0.0f;
    m3[4] = t[2];
    m3[5] = t[3];
    m3[6] = 0.0f;
    m3[7] = 0.0f;
    m3[8] = t[4];
    m3[9] = t[5];
    m3[10] = 1.0f;
    m3[11] = 0.0f;
}

inline NVGcolor premul_color(NVGcolor c) {
    return NVGcolor{c.r * c.a, c.g * c.a, c.b * c.a, c.a};
}

inline GLenum convert_blend_factor(s32 factor) {
    switch (factor) {
    case NVG_ZERO:
        return GL_ZERO;
    case NVG_ONE:
        return GL_ONE;
    case NVG_SRC_COLOR:
        return GL_SRC_COLOR;
    case NVG_ONE_MINUS_SRC_COLOR:
        return GL_ONE_MINUS_SRC_COLOR;
    case NVG_DST_COLOR:
        return GL_DST_COLOR;
    case NVG_ONE_MINUS_DST_COLOR:
        return GL_ONE_MINUS_DST_COLOR;
    case NVG_SRC_ALPHA:
        return GL_SRC_ALPHA;
    case NVG_ONE_MINUS_SRC_ALPHA:
        return GL_ONE_MINUS_SRC_ALPHA;
    case NVG_DST_ALPHA:
        return GL_DST_ALPHA;
    case NVG_ONE_MINUS_DST_ALPHA:
        return GL_ONE_MINUS_DST_ALPHA;
    case NVG_SRC_ALPHA_SATURATE:
        return GL_SRC_ALPHA_SATURATE;
    default:
        return GL_INVALID_ENUM;
    }
}

inline void blend_composite_operation(Call* call, NVGcompositeOperationState op) {
    call->srcRGB = convert_blend_factor(op.srcRGB);
    call->dstRGB = convert_blend_factor(op.dstRGB);
    call->srcAlpha = convert_blend_factor(op.srcAlpha);
    call->dstAlpha = convert_blend_factor(op.dstAlpha);
    if (call->srcRGB == GL_INVALID_ENUM || call->dstRGB == GL_INVALID_ENUM ||
        call->srcAlpha == GL_INVALID_ENUM || call->dstAlpha == GL_INVALID_ENUM) {
        // Premultiplied source-over.
        call->srcRGB = GL_ONE;
        call->dstRGB = GL_ONE_MINUS_SRC_ALPHA;
        call->srcAlpha = GL_ONE;
        call->dstAlpha = GL_ONE_MINUS_SRC_ALPHA;
    }
}

} // namespace qm::vggl
