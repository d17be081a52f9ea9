/*
 * Fills, strokes and triangle lists are recorded into the growing arrays of a Context and replayed
 * as OpenGL draws at the flush. load_functions must succeed before create, which hands the static
 * callbacks to nvgCreateInternal with the Context as userPtr. Recording appends vertices, indices,
 * paths, uniform blocks and calls, linked by offsets because the arrays may move when they grow.
 * render_flush uploads vertices and indices once, replays the calls in order and resets the
 * counts; render_cancel resets them without drawing. Textures live outside this cycle and are
 * looked up by id.
 */
#pragma once
// The OpenGL back end of the vector renderer, written once for both paths: Backend<false> calls
// OpenGL through QOpenGLFunctions_2_0, Backend<true> through QOpenGLFunctions_3_2_Core. Included
// by the two files that instantiate the paths.

#include "vgglrecords.h"

#include "qm/core/log.h"

#include <QOpenGLFunctions_2_0>
#include <QOpenGLFunctions_3_2_Core>
#include <QOpenGLVersionFunctionsFactory>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <type_traits>

namespace qm::vggl {

// Everything here is static: the state is in the Context and in s_gl, and each of the two
// instantiations has its own s_gl. Where the paths need different functions the code uses `if
// constexpr`, whose discarded branch is not instantiated, so that Backend<false> compiles although
// the 2.0 table lacks the vertex array functions.
template <bool IsGL3> struct Backend {
    using GL = std::conditional_t<IsGL3, QOpenGLFunctions_3_2_Core, QOpenGLFunctions_2_0>;

    // The path's function table, fetched once for the shared context and kept for the process.
    static inline GL* s_gl = nullptr;

    // The callbacks receive as uptr the Context that create put in params.userPtr; the cast is
    // right for no other pointer.
    static Context* self(void* uptr) { return static_cast<Context*>(uptr); }

    // Does nothing without NVG_DEBUG, which spares ordinary runs the glGetError call. An error may
    // come from any OpenGL call since the last time the error was read, so `step` tells where it
    // was noticed, not which call raised it.
    static void check_error(Context* gl, const char* step) {
        if (!(gl->flags & NVG_DEBUG)) return;
        const GLenum err = s_gl->glGetError();
        if (err != GL_NO_ERROR) {
            console_printf("Error %08x after %s\n", err, step);
        }
    }

    // ---- cached state ----

    static void bind_texture(Context* gl, GLuint tex) {
        // The cached name must match what OpenGL has bound, or a needed bind is skipped. Code that
        // binds directly has to set boundTexture too, as render_flush does.
        if (gl->boundTexture != tex) {
            gl->boundTexture = tex;
            s_gl->glBindTexture(GL_TEXTURE_2D, tex);
        }
    }

    // Cached like the texture binding; render_flush sets both the real mask and the cached one
    // before the first draw.
    static void stencil_mask(Context* gl, GLuint mask) {
        if (gl->stencilMask != mask) {
            gl->stencilMask = mask;
            s_gl->glStencilMask(mask);
        }
    }

    // Function, reference and mask are set by one OpenGL call, so a change in any of the three
    // sends all of them again.
    static void stencil_func(Context* gl, GLenum func, GLint ref, GLuint mask) {
        if (gl->stencilFunc != func || gl->stencilFuncRef != ref || gl->stencilFuncMask != mask) {
            gl->stencilFunc = func;
            gl->stencilFuncRef = ref;
            gl->stencilFuncMask = mask;
            s_gl->glStencilFunc(func, ref, mask);
        }
    }

    // The four factors come from the call record. render_flush fills the cache with
    // GL_INVALID_ENUM, which is no blend factor, so the first call of a flush sets the real ones.
    static void blend_func_separate(Context* gl, const Call* call) {
        if (gl->blendFunc[0] != call->srcRGB || gl->blendFunc[1] != call->dstRGB ||
            gl->blendFunc[2] != call->srcAlpha || gl->blendFunc[3] != call->dstAlpha) {
            gl->blendFunc[0] = call->srcRGB;
            gl->blendFunc[1] = call->dstRGB;
            gl->blendFunc[2] = call->srcAlpha;
            gl->blendFunc[3] = call->dstAlpha;
            s_gl->glBlendFuncSeparate(call->srcRGB, call->dstRGB, call->srcAlpha, call->dstAlpha);
        }
    }

    // ---- textures ----

    static Texture* find_texture(Context* gl, s32 id) {
        // Free slots carry id 0, so without this test a lookup of 0 would return a free slot as if
        // it were a texture. The pointer returned for other ids holds until alloc_texture grows
        // the array.
        if (id == 0) return nullptr;
        for (s32 i = 0; i < gl->ntextures; i++)
            if (gl->textures[i].id == id) return &gl->textures[i];
        return nullptr;
    }

    // Takes the first slot freed by render_delete_texture, else one at the end. Returns null when
    // the array cannot grow, with the count and the capacity unchanged.
    static Texture* alloc_texture(Context* gl) {
        Texture* tex = nullptr;
        for (s32 i = 0; i < gl->ntextures; i++) {
            if (gl->textures[i].id == 0) {
                tex = &gl->textures[i];
                break;
            }
        }
        if (!tex) {
            if (gl->ntextures + 1 > gl->ctextures) {
                // At least 4 slots, plus half the old capacity: an empty array grows to 4, and a
                // full one of 4 to max(5, 4) + 2 = 7.
                const s32 capacity = max_s32(gl->ntextures + 1, 4) + gl->ctextures / 2;
                if (!nvg_realloc(gl->textures, gl->ntextures, capacity)) return nullptr;
                gl->ctextures = capacity;
            }
            tex = &gl->textures[gl->ntextures++];
        }
        std::memset(tex, 0, sizeof(*tex));
        // Ids count up instead of following the slot, so an old id kept by a caller does not find
        // the texture that later reuses its slot.
        tex->id = ++gl->textureId;
        return tex;
    }

    // Sampling gives the byte in the red channel in both formats (luminance repeats it in green
    // and blue), so a shader can read red on either path. The core profile has no GL_LUMINANCE.
    static GLenum alpha_format() {
        if constexpr (IsGL3)
            return GL_RED;
        else
            return GL_LUMINANCE;
    }

    // Returns the id of the new texture, not its OpenGL name, or 0 when no slot is to be had.
    // `data` may be null, as for the dummy texture of render_create: the storage is then made
    // without defined pixels.
    static s32 render_create_texture(void* uptr, s32 type, s32 w, s32 h, s32 imageFlags, const u8* data) {
        Context* gl = self(uptr);
        Texture* tex = alloc_texture(gl);
        if (!tex) return 0;
        s_gl->glGenTextures(1, &tex->tex);
        tex->width = w;
        tex->height = h;
        tex->type = type;
        tex->flags = imageFlags;
        bind_texture(gl, tex->tex);

        // Rows are tightly packed. With the default alignment of 4, an alpha image 5 pixels wide
        // would be read with rows of 8 bytes instead of 5.
        s_gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        s_gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, tex->width);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);

        const bool mipmaps = (imageFlags & NVG_IMAGE_GENERATE_MIPMAPS) != 0;
        // The parameter has to be on before glTexImage2D, because OpenGL 2 builds the mipmaps
        // while level 0 is written. glGenerateMipmap works the other way round and needs the
        // pixels to be there, hence its place after the upload.
        if constexpr (!IsGL3) {
            if (mipmaps) s_gl->glTexParameteri(GL_TEXTURE_2D, GL_GENERATE_MIPMAP, GL_TRUE);
        }

        const GLenum format = type == NVG_TEXTURE_RGBA ? GLenum(GL_RGBA) : alpha_format();
        s_gl->glTexImage2D(GL_TEXTURE_2D, 0, GLint(format), w, h, 0, format, GL_UNSIGNED_BYTE, data);

        const bool nearest = (imageFlags & NVG_IMAGE_NEAREST) != 0;
        GLint minFilter;
        // A mipmap filter on a texture without its mipmap levels makes the texture incomplete, and
        // it would not sample its pixels. The mipmap filters are therefore chosen only when levels
        // are generated.
        if (mipmaps)
            minFilter = nearest ? GL_NEAREST_MIPMAP_NEAREST : GL_LINEAR_MIPMAP_LINEAR;
        else
            minFilter = nearest ? GL_NEAREST : GL_LINEAR;
        s_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, minFilter);
        s_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, nearest ? GL_NEAREST : GL_LINEAR);
        s_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S,
                              (imageFlags & NVG_IMAGE_REPEATX) ? GL_REPEAT : GL_CLAMP_TO_EDGE);
        s_gl->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T,
                              (imageFlags & NVG_IMAGE_REPEATY) ? GL_REPEAT : GL_CLAMP_TO_EDGE);

        // Back to OpenGL's default unpack state, so that other uploads in this context do not
        // inherit the row length of this image.
        s_gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        s_gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);

        if constexpr (IsGL3) {
            if (mipmaps) s_gl->glGenerateMipmap(GL_TEXTURE_2D);
        }

        check_error(gl, "create tex");
        // Makes the pixels visible to the other contexts of the share group.
        if (data) s_gl->glFlush();
        bind_texture(gl, 0);
        return tex->id;
    }

    // Returns 0 for an unknown id. Clearing the slot sets its id to 0, which makes it free for
    // alloc_texture and invisible to find_texture.
    static s32 render_delete_texture(void* uptr, s32 image) {
        Context* gl = self(uptr);
        Texture* tex = find_texture(gl, image);
        if (!tex) return 0;
        // A texture marked NVG_IMAGE_NODELETE belongs to someone else: the slot is given up, the
        // OpenGL object stays.
        if (tex->tex != 0 && !(tex->flags & NVG_IMAGE_NODELETE)) s_gl->glDeleteTextures(1, &tex->tex);
        // OpenGL unbinds a deleted texture and may hand out its name again. With the old name left
        // in the cache, bind_texture would take a new texture of that name for bound and skip the
        // bind.
        if (gl->boundTexture == tex->tex) gl->boundTexture = 0;
        std::memset(tex, 0, sizeof(*tex));
        return 1;
    }

    // `data` points at the whole image, not at the changed rectangle; the skip values find the
    // rectangle in it. For x = 10, y = 2 in an image 64 wide, reading starts at pixel 2 * 64 + 10
    // = 138.
    static s32 render_update_texture(void* uptr, s32 image, s32 x, s32 y, s32 w, s32 h, const u8* data) {
        Context* gl = self(uptr);
        Texture* tex = find_texture(gl, image);
        if (!tex) return 0;
        bind_texture(gl, tex->tex);
        s_gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
        s_gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, tex->width);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_PIXELS, x);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_ROWS, y);
        const GLenum format = tex->type == NVG_TEXTURE_RGBA ? GLenum(GL_RGBA) : alpha_format();
        s_gl->glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, format, GL_UNSIGNED_BYTE, data);
        s_gl->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
        s_gl->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_PIXELS, 0);
        s_gl->glPixelStorei(GL_UNPACK_SKIP_ROWS, 0);
        // As after creation, the flush passes the new pixels on to the contexts sharing the
        // texture.
        s_gl->glFlush();
        bind_texture(gl, 0);
        return 1;
    }

    // Leaves *w and *h untouched when the id is unknown, so callers have to look at the result
    // first.
    static s32 render_get_texture_size(void* uptr, s32 image, s32* w, s32* h) {
        Texture* tex = find_texture(self(uptr), image);
        if (!tex) return 0;
        *w = tex->width;
        *h = tex->height;
        return 1;
    }

    // ---- shader program ----

    static bool compile_shader(Context* gl, GLuint shader, const char* const* sources, s32 count,
                               const char* kind) {
        // The sources are joined in order, which lets header and options come before the shader
        // text. With null lengths each string has to end in a zero byte.
        s_gl->glShaderSource(shader, count, sources, nullptr);
        s_gl->glCompileShader(shader);
        GLint status = 0;
        s_gl->glGetShaderiv(shader, GL_COMPILE_STATUS, &status);
        if (status == GL_TRUE) return true;
        char log[512 + 1];
        GLsizei length = 0;
        s_gl->glGetShaderInfoLog(shader, 512, &length, log);
        // The buffer holds 512 characters and the end mark. Clamping the length keeps the write
        // inside it whatever the driver reports.
        log[length < 0 ? 0 : (length > 512 ? 512 : length)] = '\0';
        console_printf("Shader %s/%s error:\n%s\n", "shader", kind, log);
        (void)gl;
        return false;
    }

    // Links a program of the vertex program and `frag`, and reads its uniform locations.
    static bool link_program(GLuint prog, GLuint vert, GLuint frag, GLint* loc) {
        s_gl->glAttachShader(prog, vert);
        s_gl->glAttachShader(prog, frag);
        // Locations bound after linking would have no effect until the next link. The numbers 0 to
        // 3 are the ones render_flush uses in glVertexAttribPointer, so both places must change
        // together.
        s_gl->glBindAttribLocation(prog, 0, "vertex");
        s_gl->glBindAttribLocation(prog, 1, "tcoord");
        s_gl->glBindAttribLocation(prog, 2, "vcolor");
        s_gl->glBindAttribLocation(prog, 3, "vmult");
        s_gl->glLinkProgram(prog);
        GLint status = 0;
        s_gl->glGetProgramiv(prog, GL_LINK_STATUS, &status);
        if (status != GL_TRUE) {
            char log[512 + 1];
            GLsizei length = 0;
            s_gl->glGetProgramInfoLog(prog, 512, &length, log);
            log[length < 0 ? 0 : (length > 512 ? 512 : length)] = '\0';
            console_printf("Program %s error:\n%s\n", "shader", log);
            return false;
        }
        // Locations belong to one program, so each program has its own array. A uniform that a
        // program does not use gets -1, and the glUniform calls ignore that location.
        loc[LOC_VIEWSIZE] = s_gl->glGetUniformLocation(prog, "viewSize");
        loc[LOC_TEX] = s_gl->glGetUniformLocation(prog, "tex");
        loc[LOC_FRAG] = s_gl->glGetUniformLocation(prog, "frag");
        return true;
    }

    // Compiles and links the four programs, then makes the buffers and the dummy texture. Returns
    // 0 at the first failure without freeing anything; that is left to render_delete.
    static s32 render_create(void* uptr) {
        Context* gl = self(uptr);
        check_error(gl, "init");

        // The longest combination takes 21 + 18 + 26 = 65 characters and the end mark. A further
        // option has to fit in what is left of the 128 bytes.
        char options[128] = "";
        if (gl->flags & NVG_SCISSORING) std::strcat(options, "#define SCISSORING 1\n");
        if (gl->flags & NVG_ANTIALIAS) {
            std::strcat(options, (gl->flags & NVG_STENCIL_STROKES)
                                     ? "#define EDGE_AA 1\n#define STENCIL_STROKES 1\n"
                                     : "#define EDGE_AA 1\n");
        }
        const char* header = IsGL3 ? HEADER_GL3 : HEADER_GL2;

        // The names are kept at once, so that renderDelete frees them after a failure too.
        gl->prog = s_gl->glCreateProgram();
        gl->vert = s_gl->glCreateShader(GL_VERTEX_SHADER);
        gl->frag = s_gl->glCreateShader(GL_FRAGMENT_SHADER);
        gl->plainProg = s_gl->glCreateProgram();
        gl->plainFrag = s_gl->glCreateShader(GL_FRAGMENT_SHADER);
        gl->plainVert = s_gl->glCreateShader(GL_VERTEX_SHADER);
        gl->colorProg = s_gl->glCreateProgram();
        gl->colorFrag = s_gl->glCreateShader(GL_FRAGMENT_SHADER);
        gl->colorVert = s_gl->glCreateShader(GL_VERTEX_SHADER);
        gl->trianglesProg = s_gl->glCreateProgram();
        gl->trianglesFrag = s_gl->glCreateShader(GL_FRAGMENT_SHADER);
        const char* vertSources[] = {header, options, VERTEX_SHADER};
        // The last part is compiled in only while g_spoil_fragment_shader is set: the count passed
        // below is then 4 instead of 3, which lets a test see the failure path.
        const char* fragSources[] = {header, options, FRAGMENT_SHADER, SPOILT_SHADER_TAIL};
        const char* plainVertSources[] = {header, options, PLAIN_IMAGE_OPTION, VERTEX_SHADER};
        const char* plainSources[] = {header, options, PLAIN_IMAGE_OPTION, FRAGMENT_SHADER};
        const char* colorVertSources[] = {header, options, PLAIN_COLOR_OPTION, VERTEX_SHADER};
        const char* colorSources[] = {header, options, PLAIN_COLOR_OPTION, FRAGMENT_SHADER};
        const char* trianglesSources[] = {header, options, PLAIN_TRIANGLES_OPTION, FRAGMENT_SHADER};
        if (!compile_shader(gl, gl->vert, vertSources, 3, "vert")) return 0;
        if (!compile_shader(gl, gl->plainVert, plainVertSources, 4, "plain vert")) return 0;
        if (!compile_shader(gl, gl->colorVert, colorVertSources, 4, "plain colour vert")) return 0;
        if (!compile_shader(gl, gl->frag, fragSources, g_spoil_fragment_shader ? 4 : 3, "frag")) return 0;
        if (!compile_shader(gl, gl->plainFrag, plainSources, 4, "plain")) return 0;
        if (!compile_shader(gl, gl->colorFrag, colorSources, 4, "plain colour")) return 0;
        if (!compile_shader(gl, gl->trianglesFrag, trianglesSources, 4, "plain triangles")) return 0;

        check_error(gl, "uniform locations");
        if (!link_program(gl->prog, gl->vert, gl->frag, gl->loc)) return 0;
        if (!link_program(gl->plainProg, gl->plainVert, gl->plainFrag, gl->plainLoc)) return 0;
        if (!link_program(gl->colorProg, gl->colorVert, gl->colorFrag, gl->colorLoc)) return 0;
        // The triangles program has a fragment shader of its own but shares the general vertex
        // shader, so a change to that shader affects both programs.
        if (!link_program(gl->trianglesProg, gl->vert, gl->trianglesFrag, gl->trianglesLoc)) return 0;

        // Vertex arrays are not shared between contexts: each flush makes its own (OpenGL 3 path).
        s_gl->glGenBuffers(1, &gl->vertBuf);
        s_gl->glGenBuffers(1, &gl->indexBuf);
        gl->fragSize = FRAG_SIZE;

        // An image id like any other, used by set_uniforms when a call has no texture to bind. If
        // its creation fails the id is 0 and texture 0 is bound in its place.
        gl->dummyTex = render_create_texture(gl, NVG_TEXTURE_ALPHA, 1, 1, 0, nullptr);

        check_error(gl, "create done");
        s_gl->glFinish();
        return 1;
    }

    // ---- recording ----

    static Call* alloc_call(Context* gl) {
        // The record is zeroed, so a caller sets only the fields it needs. The pointer holds until
        // the next alloc_call, which may move the array. Growth from a full 128 gives max(129,
        // 128) + 64 = 193.
        if (gl->ncalls + 1 > gl->ccalls) {
            const s32 capacity = max_s32(gl->ncalls + 1, 128) + gl->ccalls / 2;
            if (!nvg_realloc(gl->calls, gl->ncalls, capacity)) return nullptr;
            gl->ccalls = capacity;
        }
        Call* call = &gl->calls[gl->ncalls++];
        std::memset(call, 0, sizeof(*call));
        return call;
    }

    // The offset of n new items at the end of a growing array (count used of capacity, at least
    // `least` when it grows), or -1 when it cannot grow.
    template <typename T> static s32 alloc_items(T*& items, s32& count, s32& capacity, s32 n, s32 least) {
        if (count + n > capacity) {
            // With 4000 vertices of 4096 in use and 200 more wanted, the new capacity is max(4200,
            // 4096) + 2048 = 6248. The extra half keeps later calls from growing the array again
            // at once. Count and capacity change only after the growth has succeeded.
            const s32 grown = max_s32(count + n, least) + capacity / 2;
            if (!nvg_realloc(items, count, grown)) return -1;
            capacity = grown;
        }
        const s32 offset = count;
        count += n;
        return offset;
    }

    static s32 alloc_paths(Context* gl, s32 n) {
        return alloc_items(gl->paths, gl->npaths, gl->cpaths, n, 128);
    }

    static s32 alloc_verts(Context* gl, s32 n) {
        return alloc_items(gl->verts, gl->nverts, gl->cverts, n, 4096);
    }

    static s32 alloc_indices(Context* gl, s32 n) {
        return alloc_items(gl->indices, gl->nindices, gl->cindices, n, 4096);
    }

    // Byte offset of n new uniform blocks, or -1.
    static s32 alloc_frag_uniforms(Context* gl, s32 n) {
        // nuniforms and cuniforms count blocks, while the array is addressed in bytes, hence the
        // factor fragSize in the sizes passed on.
        if (gl->nuniforms + n > gl->cuniforms) {
            const s32 capacity = max_s32(gl->nuniforms + n, 128) + gl->cuniforms / 2;
            if (!nvg_realloc(gl->uniforms, gl->nuniforms * gl->fragSize, capacity * gl->fragSize)) return -1;
            gl->cuniforms = capacity;
        }
        // In bytes: with two blocks in use, the new one starts at 2 * fragSize. A caller that took
        // two blocks adds fragSize to reach the second.
        const s32 offset = gl->nuniforms * gl->fragSize;
        gl->nuniforms += n;
        return offset;
    }

    // The pointer holds until the next alloc_frag_uniforms, which may move the array. That is why
    // calls store the offset and ask for the pointer after allocating.
    static FragUniforms* frag_uniform_ptr(Context* gl, s32 offset) {
        return reinterpret_cast<FragUniforms*>(&gl->uniforms[offset]);
    }

    // Counts fill and fringe vertices together. A stroke uses only the second kind, so
    // render_stroke may reserve more than it writes.
    static s32 max_vert_count(const NVGpath* paths, s32 npaths) {
        s32 count = 0;
        for (s32 i = 0; i < npaths; i++)
            count += paths[i].nfill + paths[i].nstroke;
        return count;
    }

    // A paint whose image names no texture draws nothing: its call is not recorded.
    static bool paint_image_missing(Context* gl, const NVGpaint* paint) {
        // Image 0 stands for no image and is not missing: such a paint draws its colours.
        return paint->image != 0 && !find_texture(gl, paint->image);
    }

    // Fills one uniform block from a paint and a scissor. `width` and `fringe` give the stroke
    // scale; `strokeThr` is -1 except in the core pass of a stencil stroke.
    static void convert_paint(Context* gl, FragUniforms* frag, const NVGpaint* paint,
                              const NVGscissor* scissor, f32 width, f32 fringe, f32 strokeThr) {
        // Not every branch sets every member, and extends_run compares blocks byte by byte.
        // Left-over bytes from an earlier flush would make equal paints look different.
        std::memset(frag, 0, sizeof(*frag));
        frag->innerCol = premul_color(paint->innerColor);
        frag->outerCol = premul_color(paint->outerColor);

        // A negative extent means no scissor. The matrix stays zero from the memset and sends
        // every point to the origin, which lies inside an extent of 1.
        if (scissor->extent[0] < -0.5f || scissor->extent[1] < -0.5f) {
            frag->scissorExt[0] = 1.0f;
            frag->scissorExt[1] = 1.0f;
            frag->scissorScale[0] = 1.0f;
            frag->scissorScale[1] = 1.0f;
        } else {
            // The inverse is stored because the way goes from a position on the canvas back into
            // the scissor's own axes, where its extent is measured.
            f32 invxform[6];
            nvgTransformInverse(invxform, scissor->xform);
            xform_to_mat3x4(frag->scissorMat, invxform);
            frag->scissorExt[0] = scissor->extent[0];
            frag->scissorExt[1] = scissor->extent[1];
            const f32* t = scissor->xform;
            // The length of each axis of the scissor transform, in fringe widths: a transform
            // scaling by 2 with a fringe of 0.5 gives 2 / 0.5 = 4.
            frag->scissorScale[0] = std::sqrt(t[0] * t[0] + t[2] * t[2]) / fringe;
            frag->scissorScale[1] = std::sqrt(t[1] * t[1] + t[3] * t[3]) / fringe;
        }

        frag->extent[0] = paint->extent[0];
        frag->extent[1] = paint->extent[1];
        // Half the width plus half the fringe, counted in fringes. A stroke 3 wide with a fringe
        // of 1 gives (1.5 + 0.5) / 1 = 2; fills pass the fringe as the width and get 1.
        frag->strokeMult = (width * 0.5f + fringe * 0.5f) / fringe;
        frag->strokeThr = strokeThr;

        f32 invxform[6];
        if (paint->image != 0) {
            const Texture* tex = find_texture(gl, paint->image);
            // The recording functions drop a paint with a missing image beforehand, so this keeps
            // a null pointer from being read should another caller not do so.
            if (!tex) return;
            if (tex->flags & NVG_IMAGE_FLIPY) {
                // Mirror the image about its middle row, then the paint transform.
                f32 m[6], step[6];
                // Each multiplication adds a step applied after the earlier ones. With an extent
                // of 100, y = 30 goes to -20, is mirrored to 20 and lands on 70; then the paint
                // transform follows. The order matters: scaling first would mirror about the top
                // edge.
                nvgTransformTranslate(m, 0.0f, -frag->extent[1] * 0.5f);
                nvgTransformScale(step, 1.0f, -1.0f);
                nvgTransformMultiply(m, step);
                nvgTransformTranslate(step, 0.0f, frag->extent[1] * 0.5f);
                nvgTransformMultiply(m, step);
                nvgTransformMultiply(m, paint->xform);
                nvgTransformInverse(invxform, m);
            } else {
                nvgTransformInverse(invxform, paint->xform);
            }
            frag->type = f32(SHADER_FILLIMG);
            // Tells the shader how to treat the sampled value: colour already multiplied by alpha,
            // colour still to be multiplied, or a single channel.
            if (tex->type == NVG_TEXTURE_RGBA)
                frag->texKind =
                    f32((tex->flags & NVG_IMAGE_PREMULTIPLIED) ? TEXKIND_PREMULTIPLIED : TEXKIND_STRAIGHT);
            else
                frag->texKind = f32(TEXKIND_ALPHA);
        } else {
            frag->type = f32(SHADER_FILLGRAD);
            frag->radius = paint->radius;
            frag->feather = paint->feather;
            nvgTransformInverse(invxform, paint->xform);
        }
        xform_to_mat3x4(frag->paintMat, invxform);
        frag->pulse = paint->pulse;
        frag->highlight = paint->highlight != 0 ? 1.0f : 0.0f;
    }

    // ---- triangle runs ----
    // Convex fills and triangles are recorded as indexed triangle lists (each vertex of a fan or
    // strip stored once, its triangles as indices), so that consecutive calls with the same texture,
    // blend and uniform block (paint, scissor, fringe) are drawn as one: a new call of that kind
    // extends the last one instead. Primitives keep their order within a draw, so the pixels are
    // those of separate draws.

    static s32 triangles_of(s32 nverts) { return nverts >= 3 ? 3 * (nverts - 2) : 0; }

    static Vertex* put_vertex(Vertex* out, const NVGvertex& in, const VertexPaint& paint) {
        *out = Vertex{in.x, in.y, in.u, in.v, paint.color, paint.strokeMult};
        return out + 1;
    }

    // Returns the place after the last vertex written, so that a fringe can be put right behind
    // its fill. A count of 0 writes nothing.
    static Vertex* copy_vertices(const NVGvertex* in, s32 n, const VertexPaint& paint, Vertex* out) {
        for (s32 i = 0; i < n; i++)
            out = put_vertex(out, in[i], paint);
        return out;
    }

    static u32* put_triangle(u32* out, u32 a, u32 b, u32 c) {
        out[0] = a;
        out[1] = b;
        out[2] = c;
        return out + 3;
    }

    // The triangles of a fan of n vertices stored from `first` on.
    static u32* fan_indices(u32 first, s32 n, u32* out) {
        // Each triangle joins the first vertex to one outer edge. For first = 10 and n = 5: (10,
        // 11, 12), (10, 12, 13), (10, 13, 14), the 9 indices triangles_of(5) counts. Fewer than
        // three vertices give none.
        for (s32 i = 1; i + 1 < n; i++)
            out = put_triangle(out, first, first + u32(i), first + u32(i) + 1);
        return out;
    }

    // The triangles of a strip of n vertices stored from `first` on. Odd triangles of a strip are
    // wound the other way; swapping their first two vertices keeps the facing the strip gives them.
    static u32* strip_indices(u32 first, s32 n, u32* out) {
        // For first = 0 and n = 4 the triangles are (0, 1, 2) and (2, 1, 3). Without the swap the
        // second would face the other way and be culled, since render_flush culls back faces.
        for (s32 i = 0; i + 2 < n; i++) {
            const u32 v = first + u32(i);
            out = (i & 1) ? put_triangle(out, v + 1, v, v + 2) : put_triangle(out, v, v + 1, v + 2);
        }
        return out;
    }

    // The triangles of a list of n vertices stored from `first` on, as they come.
    static u32* list_indices(u32 first, s32 n, u32* out) {
        // An unfinished triangle at the end is left out: 7 vertices give 6 indices, which matches
        // the count render_triangles works out.
        for (s32 i = 0; i + 2 < n; i += 3)
            out = put_triangle(out, first + u32(i), first + u32(i) + 1, first + u32(i) + 2);
        return out;
    }

    // The vertex paint of a plain colour call (its premultiplied colour and the stroke scale of a
    // line `width` wide), or zero for the others.
    static VertexPaint vertex_paint(const Call& state, const NVGpaint* paint, f32 width, f32 fringe) {
        if (state.plain != PROGRAM_PLAIN_COLOR) return VertexPaint{};
        return VertexPaint{premul_color(paint->innerColor), (width * 0.5f + fringe * 0.5f) / fringe};
    }

    // Blend factors are OpenGL state for a whole draw, so calls that differ in one of the four can
    // never be joined.
    static bool same_blend(const Call* a, const Call* b) {
        return a->srcRGB == b->srcRGB && a->dstRGB == b->dstRGB && a->srcAlpha == b->srcAlpha &&
               a->dstAlpha == b->dstAlpha;
    }

    // Whether the triangle run `state` (its uniform block at `uniformOffset`) may extend `last`: the
    // same blend and, for the plain colour program, which reads nothing but its vertices, nothing
    // else; for the other programs the same kind, texture, program and uniform block.
    static bool extends_run(Context* gl, const Call* last, const Call& state, s32 uniformOffset) {
        if (!same_blend(last, &state)) return false;
        // Here the kind may differ: a plain colour stroke recorded as CALL_TRIANGLES joins a
        // convex fill before it, as both are drawn by draw_triangles with nothing but their
        // vertices.
        const bool triangles = last->type == CALL_CONVEXFILL || last->type == CALL_TRIANGLES;
        if (triangles && last->plain == PROGRAM_PLAIN_COLOR && state.plain == PROGRAM_PLAIN_COLOR)
            return true;
        // The byte comparison comes last, after the cheap tests. It relies on convert_paint having
        // zeroed both blocks first.
        return last->type == state.type && last->image == state.image && last->plain == state.plain &&
               std::memcmp(frag_uniform_ptr(gl, last->uniformOffset), frag_uniform_ptr(gl, uniformOffset),
                           sizeof(FragUniforms)) == 0;
    }

    // Room for a triangle run of `vertices` vertices and `indices` indices, with the offsets of
    // both; false (nothing taken) when there is none.
    static bool alloc_run(Context* gl, s32 vertices, s32 indices, s32& vertexOffset, s32& indexOffset) {
        // Vertices are taken first and given back if the indices find no room. Lowering the count
        // is enough, as they are the newest ones in the array.
        vertexOffset = alloc_verts(gl, vertices);
        if (vertexOffset == -1) return false;
        indexOffset = alloc_indices(gl, indices);
        if (indexOffset != -1) return true;
        gl->nverts -= vertices;
        return false;
    }

    // Ends a triangle run of `count` indices at `offset` (over `vertices` vertices) with its uniform
    // block at `uniformOffset`, the newest block: the last call takes it over when the run may extend
    // it and its indices end where these start; otherwise a new call is recorded.
    static void finish_triangle_run(Context* gl, const Call& state, s32 uniformOffset, s32 offset, s32 count,
                                    s32 vertices) {
        // Only the newest call may be extended. Joining an older one would draw this run before
        // the calls in between and change what covers what.
        if (gl->ncalls > 0) {
            Call* last = &gl->calls[gl->ncalls - 1];
            const bool run = last->type == CALL_CONVEXFILL || last->type == CALL_TRIANGLES;
            // A draw covers one unbroken range of indices, so the new ones must begin where the
            // last call's end: a call at offset 30 with 12 indices can take a run starting at 42.
            // Vertices need no such test, because indices name them directly.
            if (run && last->indexOffset + last->indexCount == offset &&
                extends_run(gl, last, state, uniformOffset)) {
                last->indexCount += count;
                // The run is drawn with the block of the extended call. Its own is the newest in
                // the array, so lowering the count frees just that one.
                gl->nuniforms--;
                return;
            }
        }
        // Without a call nothing would draw the run, so vertices, indices and block are all given
        // back. This works because each of them is still at the end of its array.
        Call* call = alloc_call(gl);
        if (!call) {
            gl->nverts -= vertices;
            gl->nindices -= count;
            gl->nuniforms--;
            return;
        }
        *call = state;
        call->uniformOffset = uniformOffset;
        call->indexOffset = offset;
        call->indexCount = count;
    }

    // An image fill the plain image program draws as the general one does: an image paint whose
    // transform keeps the axes, with no scissor and no highlight (the program has neither).
    static bool plain_image_fill(const Context* gl, const NVGpaint* paint, const NVGscissor* scissor,
                                 const FragUniforms* frag) {
        // Entries 1 and 2 of the transform are its rotation and skew; both must be exactly 0. The
        // block has to be filled already, since its type is read here. generalOnly turns the plain
        // programs off.
        return !gl->generalOnly && gl->plainProg != 0 && frag->type == f32(SHADER_FILLIMG) &&
               paint->highlight == 0 && paint->xform[1] == 0.0f && paint->xform[2] == 0.0f &&
               (scissor->extent[0] < -0.5f || scissor->extent[1] < -0.5f);
    }

    // A fill or stroke the plain colour program draws as the general one does: one colour (no
    // image, equal inner and outer colours, so the gradient is that colour everywhere) and no
    // scissor (the program has none).
    static bool plain_color_paint(const Context* gl, const NVGpaint* paint, const NVGscissor* scissor) {
        // The colours are compared exactly, component by component; the slightest difference makes
        // it a gradient for the general program.
        const NVGcolor& a = paint->innerColor;
        const NVGcolor& b = paint->outerColor;
        return !gl->generalOnly && gl->colorProg != 0 && paint->image == 0 && a.r == b.r && a.g == b.g &&
               a.b == b.b && a.a == b.a && (scissor->extent[0] < -0.5f || scissor->extent[1] < -0.5f);
    }

    // Records a single convex path without the stencil buffer: its fill as a fan, its fringe as a
    // strip, both as indices of one run. The state is built in a local record, because
    // finish_triangle_run may not need a new call at all.
    static void record_convex_fill(Context* gl, const NVGpaint* paint, NVGcompositeOperationState op,
                                   const NVGscissor* scissor, f32 fringe, const NVGpath* path) {
        // A fill of 4 vertices with a fringe of 10 gives 6 + 24 = 30 indices over 14 vertices.
        // With no triangles the function returns before taking anything.
        const s32 count = triangles_of(path->nfill) + triangles_of(path->nstroke);
        if (count == 0) return;
        Call state{};
        state.type = CALL_CONVEXFILL;
        state.image = paint->image;
        blend_composite_operation(&state, op);
        const s32 uniformOffset = alloc_frag_uniforms(gl, 1);
        if (uniformOffset == -1) return;
        FragUniforms* frag = frag_uniform_ptr(gl, uniformOffset);
        convert_paint(gl, frag, paint, scissor, fringe, fringe, -1.0f);
        // The tests come after convert_paint because the first one reads the type from the block.
        if (plain_image_fill(gl, paint, scissor, frag))
            state.plain = PROGRAM_PLAIN_IMAGE;
        else if (plain_color_paint(gl, paint, scissor))
            state.plain = PROGRAM_PLAIN_COLOR;
        else
            state.plain = PROGRAM_GENERAL;
        const s32 vertices = path->nfill + path->nstroke;
        s32 vertexOffset = 0, indexOffset = 0;
        // The block was taken before the run, so it has to go back when the run finds no room; the
        // three allocations then leave no trace.
        if (!alloc_run(gl, vertices, count, vertexOffset, indexOffset)) {
            gl->nuniforms--;
            return;
        }
        // The fill, then its fringe.
        const VertexPaint tint = vertex_paint(state, paint, fringe, fringe);
        Vertex* out = copy_vertices(path->fill, path->nfill, tint, &gl->verts[vertexOffset]);
        copy_vertices(path->stroke, path->nstroke, tint, out);
        // Both runs count from their own first vertex: the fringe begins nfill vertices after the
        // fill, just as copied above.
        u32* index = fan_indices(u32(vertexOffset), path->nfill, &gl->indices[indexOffset]);
        strip_indices(u32(vertexOffset + path->nfill), path->nstroke, index);
        finish_triangle_run(gl, state, uniformOffset, indexOffset, count, vertices);
    }

    // A one-colour stroke without scissor and without stencil strokes: its strips as a triangle run
    // of the plain colour program, so that it joins the fills and strokes around it in one draw.
    // Strips overlapping themselves blend twice, as drawn strip by strip.
    static void record_plain_stroke(Context* gl, const NVGpaint* paint, NVGcompositeOperationState op,
                                    const NVGscissor* scissor, f32 fringe, f32 strokeWidth,
                                    const NVGpath* paths, s32 npaths) {
        // Triangles are counted per path, since each strip loses two vertices: two strips of 4
        // give 12 indices, where one strip of 8 would give 18 and join the paths by stray
        // triangles.
        s32 count = 0;
        s32 vertices = 0;
        for (s32 i = 0; i < npaths; i++) {
            count += triangles_of(paths[i].nstroke);
            vertices += paths[i].nstroke;
        }
        if (count == 0) return;
        Call state{};
        state.type = CALL_TRIANGLES;
        state.plain = PROGRAM_PLAIN_COLOR;
        blend_composite_operation(&state, op);
        // draw_triangles does not upload a block for the plain colour program, but
        // finish_triangle_run gives one back when it joins or drops a run, so every run must bring
        // one.
        const s32 uniformOffset = alloc_frag_uniforms(gl, 1);
        if (uniformOffset == -1) return;
        convert_paint(gl, frag_uniform_ptr(gl, uniformOffset), paint, scissor, strokeWidth, fringe, -1.0f);
        s32 vertexOffset = 0, indexOffset = 0;
        if (!alloc_run(gl, vertices, count, vertexOffset, indexOffset)) {
            gl->nuniforms--;
            return;
        }
        const VertexPaint tint = vertex_paint(state, paint, strokeWidth, fringe);
        Vertex* out = &gl->verts[vertexOffset];
        u32* index = &gl->indices[indexOffset];
        for (s32 i = 0; i < npaths; i++) {
            // The first index is the distance of `out` from the start of the vertex array, so it
            // must be taken before copy_vertices moves `out` on. A path without a stroke leaves
            // both pointers where they are.
            index = strip_indices(u32(out - gl->verts), paths[i].nstroke, index);
            out = copy_vertices(paths[i].stroke, paths[i].nstroke, tint, out);
        }
        finish_triangle_run(gl, state, uniformOffset, indexOffset, count, vertices);
    }

    // Takes one convex path to the indexed run; everything else, including several paths that are
    // each convex, becomes a CALL_FILL drawn through the stencil buffer by draw_fill.
    static void render_fill(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                            f32 fringe, const f32* bounds, const NVGpath* paths, s32 npaths) {
        Context* gl = self(uptr);
        if (paint_image_missing(gl, paint)) return;
        if (npaths == 1 && paths[0].convex) {
            record_convex_fill(gl, paint, op, scissor, fringe, &paths[0]);
            return;
        }
        Call* call = alloc_call(gl);
        if (!call) return;

        call->type = CALL_FILL;
        // The number of vertices in the cover strip, not of triangles: four vertices make the two
        // triangles of the quad.
        call->triangleCount = 4;
        call->pathOffset = alloc_paths(gl, npaths);
        if (call->pathOffset == -1) goto error;
        call->pathCount = npaths;
        call->image = paint->image;
        blend_composite_operation(call, op);

        {
            // The inner block keeps these initialised locals out of the scope of the error label;
            // C++ does not allow a goto to jump past them into their scope.
            const s32 maxverts = max_vert_count(paths, npaths) + call->triangleCount;
            s32 offset = alloc_verts(gl, maxverts);
            if (offset == -1) goto error;

            for (s32 i = 0; i < npaths; i++) {
                Path* copy = &gl->paths[call->pathOffset + i];
                const NVGpath* path = &paths[i];
                std::memset(copy, 0, sizeof(*copy));
                if (path->nfill > 0) {
                    // Offsets count vertices from the start of the whole array, as glDrawArrays
                    // expects. A part with no vertices keeps the count 0 from the memset and is
                    // skipped when drawing.
                    copy->fillOffset = offset;
                    copy->fillCount = path->nfill;
                    copy_vertices(path->fill, path->nfill, VertexPaint{}, &gl->verts[offset]);
                    offset += path->nfill;
                }
                if (path->nstroke > 0) {
                    copy->strokeOffset = offset;
                    copy->strokeCount = path->nstroke;
                    copy_vertices(path->stroke, path->nstroke, VertexPaint{}, &gl->verts[offset]);
                    offset += path->nstroke;
                }
            }

            {
                // The cover quad of the bounds.
                call->triangleOffset = offset;
                // In strip order. Bounds of (0, 0) to (10, 20) give (10, 20), (10, 0), (0, 20),
                // (0, 0), two triangles over the whole box. The box has to contain the shapes, as
                // this quad also clears the stencil they leave.
                const NVGvertex quad[4] = {{bounds[2], bounds[3], 0.5f, 1.0f},
                                           {bounds[2], bounds[1], 0.5f, 1.0f},
                                           {bounds[0], bounds[3], 0.5f, 1.0f},
                                           {bounds[0], bounds[1], 0.5f, 1.0f}};
                copy_vertices(quad, 4, VertexPaint{}, &gl->verts[call->triangleOffset]);

                // Two neighbouring blocks: the first for the stencil pass, the second with the
                // paint for fringes and cover. draw_fill finds the second by adding fragSize.
                call->uniformOffset = alloc_frag_uniforms(gl, 2);
                if (call->uniformOffset == -1) goto error;
                // The stencil pass draws plain white.
                FragUniforms* frag = frag_uniform_ptr(gl, call->uniformOffset);
                std::memset(frag, 0, sizeof(*frag));
                frag->strokeThr = -1.0f;
                frag->type = f32(SHADER_SIMPLE);
                convert_paint(gl, frag_uniform_ptr(gl, call->uniformOffset + gl->fragSize), paint, scissor,
                              fringe, fringe, -1.0f);
            }
        }
        return;

    error:
        // The call is dropped again; nothing is drawn for it.
        if (gl->ncalls > 0) gl->ncalls--;
    }

    // Records a one-colour stroke as a plain run when it may, else as a CALL_STROKE with its
    // strips kept apart. Stencil strokes stay on the second way, because their passes need the
    // strips again and again.
    static void render_stroke(void* uptr, NVGpaint* paint, NVGcompositeOperationState op, NVGscissor* scissor,
                              f32 fringe, f32 strokeWidth, const NVGpath* paths, s32 npaths) {
        Context* gl = self(uptr);
        if (paint_image_missing(gl, paint)) return;
        if (!(gl->flags & NVG_STENCIL_STROKES) && plain_color_paint(gl, paint, scissor)) {
            record_plain_stroke(gl, paint, op, scissor, fringe, strokeWidth, paths, npaths);
            return;
        }
        Call* call = alloc_call(gl);
        if (!call) return;

        call->type = CALL_STROKE;
        call->pathOffset = alloc_paths(gl, npaths);
        if (call->pathOffset == -1) goto error;
        call->pathCount = npaths;
        call->image = paint->image;
        blend_composite_operation(call, op);

        {
            s32 offset = alloc_verts(gl, max_vert_count(paths, npaths));
            if (offset == -1) goto error;
            for (s32 i = 0; i < npaths; i++) {
                Path* copy = &gl->paths[call->pathOffset + i];
                const NVGpath* path = &paths[i];
                std::memset(copy, 0, sizeof(*copy));
                if (path->nstroke > 0) {
                    copy->strokeOffset = offset;
                    copy->strokeCount = path->nstroke;
                    copy_vertices(path->stroke, path->nstroke, VertexPaint{}, &gl->verts[offset]);
                    offset += path->nstroke;
                }
            }

            if (gl->flags & NVG_STENCIL_STROKES) {
                // Two blocks that differ in the threshold alone. The first, with -1, serves the
                // edge pass; the second, with 1 - 0.5 / 255, about 0.998, serves the core pass of
                // draw_stroke, which runs first.
                call->uniformOffset = alloc_frag_uniforms(gl, 2);
                if (call->uniformOffset == -1) goto error;
                convert_paint(gl, frag_uniform_ptr(gl, call->uniformOffset), paint, scissor, strokeWidth,
                              fringe, -1.0f);
                convert_paint(gl, frag_uniform_ptr(gl, call->uniformOffset + gl->fragSize), paint, scissor,
                              strokeWidth, fringe, 1.0f - 0.5f / 255.0f);
            } else {
                call->uniformOffset = alloc_frag_uniforms(gl, 1);
                if (call->uniformOffset == -1) goto error;
                convert_paint(gl, frag_uniform_ptr(gl, call->uniformOffset), paint, scissor, strokeWidth,
                              fringe, -1.0f);
            }
        }
        return;

    error:
        // Dropping the call is enough to draw nothing. Paths or vertices already taken stay
        // counted but unused until the flush or a cancel resets the counts.
        if (gl->ncalls > 0) gl->ncalls--;
    }

    // Records a list of separate triangles as an indexed run, so neighbouring lists with the same
    // image and paint end up in one draw. The vertices keep their own texture coordinates.
    static void render_triangles(void* uptr, NVGpaint* paint, NVGcompositeOperationState op,
                                 NVGscissor* scissor, const NVGvertex* verts, s32 nverts, f32 fringe) {
        Context* gl = self(uptr);
        if (paint_image_missing(gl, paint)) return;
        if (nverts <= 0) return;
        Call state{};
        state.type = CALL_TRIANGLES;
        state.image = paint->image;
        blend_composite_operation(&state, op);
        const s32 uniformOffset = alloc_frag_uniforms(gl, 1);
        if (uniformOffset == -1) return;
        FragUniforms* frag = frag_uniform_ptr(gl, uniformOffset);
        convert_paint(gl, frag, paint, scissor, 1.0f, fringe, -1.0f);
        // convert_paint has set the type for a fill; triangles need their own, so this must come
        // after it.
        frag->type = f32(SHADER_IMG);
        // The plain triangles program has neither scissor nor highlight.
        if (!gl->generalOnly && gl->trianglesProg != 0 && paint->highlight == 0 &&
            (scissor->extent[0] < -0.5f || scissor->extent[1] < -0.5f))
            state.plain = PROGRAM_PLAIN_TRIANGLES;
        // Only whole triangles count: 7 vertices give 6 indices and 2 give none. All the vertices
        // are still copied, and the odd ones are simply not indexed.
        const s32 count = nverts - nverts % 3;
        if (count == 0) {
            gl->nuniforms--;
            return;
        }
        s32 vertexOffset = 0, indexOffset = 0;
        if (!alloc_run(gl, nverts, count, vertexOffset, indexOffset)) {
            gl->nuniforms--;
            return;
        }
        copy_vertices(verts, nverts, VertexPaint{}, &gl->verts[vertexOffset]);
        list_indices(u32(vertexOffset), nverts, &gl->indices[indexOffset]);
        finish_triangle_run(gl, state, uniformOffset, indexOffset, count, nverts);
    }

    // ---- replay ----

    static GLuint program_of(const Context* gl, s32 kind) {
        // Kinds without a plain program of their own fall through to the general one. locations_of
        // has to follow the same mapping, or uniforms would go to locations of another program.
        if (kind == PROGRAM_PLAIN_IMAGE) return gl->plainProg;
        if (kind == PROGRAM_PLAIN_COLOR) return gl->colorProg;
        if (kind == PROGRAM_PLAIN_TRIANGLES) return gl->trianglesProg;
        return gl->prog;
    }

    static const GLint* locations_of(const Context* gl, s32 kind) {
        if (kind == PROGRAM_PLAIN_IMAGE) return gl->plainLoc;
        if (kind == PROGRAM_PLAIN_COLOR) return gl->colorLoc;
        if (kind == PROGRAM_PLAIN_TRIANGLES) return gl->trianglesLoc;
        return gl->loc;
    }

    static void use_program(Context* gl, s32 kind) {
        // programInUse holds a PROGRAM_ kind, not an OpenGL name. Call this before set_uniforms,
        // which picks its locations by that kind and writes to the program in use.
        if (gl->programInUse != kind) {
            gl->programInUse = kind;
            s_gl->glUseProgram(program_of(gl, kind));
        }
    }

    static void set_uniforms(Context* gl, s32 uniformOffset, s32 image) {
        // The whole block goes up as one array of UNIFORM_VECTORS vectors of four floats, so the
        // layout of FragUniforms has to agree with the array in the shader.
        s_gl->glUniform4fv(locations_of(gl, gl->programInUse)[LOC_FRAG], UNIFORM_VECTORS,
                           reinterpret_cast<const GLfloat*>(frag_uniform_ptr(gl, uniformOffset)));
        // The texture is looked up at the flush, not when recorded. If it was deleted in between,
        // the dummy texture is bound in its place.
        const Texture* tex = image != 0 ? find_texture(gl, image) : nullptr;
        if (!tex) tex = find_texture(gl, gl->dummyTex);
        bind_texture(gl, tex ? tex->tex : 0);
        check_error(gl, "tex paint tex");
    }

    // Draws a fill in three steps: winding counts into the stencil, fringes where the count is 0,
    // and the quad where it is not. It expects a stencil of zeros and leaves zeros behind, on
    // which the next fill relies.
    static void draw_fill(Context* gl, const Call* call) {
        const Path* paths = &gl->paths[call->pathOffset];
        const s32 npaths = call->pathCount;

        // Draw the shapes into the stencil buffer: front faces count up, back faces down.
        s_gl->glEnable(GL_STENCIL_TEST);
        stencil_mask(gl, 0xff);
        stencil_func(gl, GL_ALWAYS, 0, 0xff);
        s_gl->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);

        set_uniforms(gl, call->uniformOffset, 0);
        check_error(gl, "fill simple");

        // Opposite windings cancel out, so a hole wound against its outline ends at 1 - 1 = 0.
        // Wrapping matters when a back face comes first: 0 goes to 255 and then back to 0, whereas
        // a clamped count would stay at 0 and end at 1.
        s_gl->glStencilOpSeparate(GL_FRONT, GL_KEEP, GL_KEEP, GL_INCR_WRAP);
        s_gl->glStencilOpSeparate(GL_BACK, GL_KEEP, GL_KEEP, GL_DECR_WRAP);
        // Both facings have to reach the stencil to be counted, so culling is off for the fans
        // alone.
        s_gl->glDisable(GL_CULL_FACE);
        for (s32 i = 0; i < npaths; i++)
            if (paths[i].fillCount > 0)
                s_gl->glDrawArrays(GL_TRIANGLE_FAN, paths[i].fillOffset, paths[i].fillCount);
        s_gl->glEnable(GL_CULL_FACE);

        s_gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

        set_uniforms(gl, call->uniformOffset + gl->fragSize, call->image);
        check_error(gl, "fill fill");

        // The part of a fringe inside the shape must not be drawn, as the cover quad paints there
        // too and translucent colours would blend twice.
        if (gl->flags & NVG_ANTIALIAS) {
            // The fringes, only outside the shapes.
            stencil_func(gl, GL_EQUAL, 0x00, 0xff);
            s_gl->glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
            for (s32 i = 0; i < npaths; i++)
                if (paths[i].strokeCount > 0)
                    s_gl->glDrawArrays(GL_TRIANGLE_STRIP, paths[i].strokeOffset, paths[i].strokeCount);
        }

        // The cover quad, inside the shapes, clearing the stencil as it goes.
        stencil_func(gl, GL_NOTEQUAL, 0x0, 0xff);
        // Zero in all three cases, so every pixel under the quad ends at 0 whether it was painted
        // or not.
        s_gl->glStencilOp(GL_ZERO, GL_ZERO, GL_ZERO);
        s_gl->glDrawArrays(GL_TRIANGLE_STRIP, call->triangleOffset, call->triangleCount);

        s_gl->glDisable(GL_STENCIL_TEST);
    }

    // Each path is a strip of its own, drawn by its own call, so no triangles appear between
    // paths. draw_stroke uses it for each of its passes.
    static void draw_strips(Context* gl, const Call* call) {
        const Path* paths = &gl->paths[call->pathOffset];
        for (s32 i = 0; i < call->pathCount; i++)
            if (paths[i].strokeCount > 0)
                s_gl->glDrawArrays(GL_TRIANGLE_STRIP, paths[i].strokeOffset, paths[i].strokeCount);
    }

    static void draw_stroke(Context* gl, const Call* call) {
        if (gl->flags & NVG_STENCIL_STROKES) {
            s_gl->glEnable(GL_STENCIL_TEST);
            stencil_mask(gl, 0xff);

            // The stroke's core where the stencil is still 0, marking it.
            stencil_func(gl, GL_EQUAL, 0x0, 0xff);
            // A drawn pixel raises its stencil value and then fails the test, so a stroke that
            // crosses itself blends once there. The plain way, without stencil, blends every strip
            // as it comes.
            s_gl->glStencilOp(GL_KEEP, GL_KEEP, GL_INCR);
            set_uniforms(gl, call->uniformOffset + gl->fragSize, call->image);
            check_error(gl, "stroke fill 0");
            draw_strips(gl, call);

            // The anti-aliased edge where the stencil is still 0.
            set_uniforms(gl, call->uniformOffset, call->image);
            stencil_func(gl, GL_EQUAL, 0x0, 0xff);
            s_gl->glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
            draw_strips(gl, call);

            // Clear the stencil.
            s_gl->glColorMask(GL_FALSE, GL_FALSE, GL_FALSE, GL_FALSE);
            // Draws the same strips with colour off and writes 0 whatever the test says. This
            // removes the marks of the core pass; if they stayed, the next stroke would be missing
            // wherever it crosses this one.
            stencil_func(gl, GL_ALWAYS, 0x0, 0xff);
            s_gl->glStencilOp(GL_ZERO, GL_ZERO, GL_ZERO);
            check_error(gl, "stroke fill 1");
            draw_strips(gl, call);
            s_gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);

            s_gl->glDisable(GL_STENCIL_TEST);
        } else {
            set_uniforms(gl, call->uniformOffset, call->image);
            check_error(gl, "stroke fill");
            draw_strips(gl, call);
        }
    }

    static void draw_triangles(Context* gl, const Call* call) {
        // The plain colour program reads its vertices only.
        if (call->plain != PROGRAM_PLAIN_COLOR) set_uniforms(gl, call->uniformOffset, call->image);
        check_error(gl, "triangles fill");
        // With an index buffer bound the pointer argument is an offset in bytes: 30 indices of 4
        // bytes each put the start at 120.
        s_gl->glDrawElements(GL_TRIANGLES, call->indexCount, GL_UNSIGNED_INT,
                             reinterpret_cast<const void*>(std::uintptr_t(call->indexOffset) * sizeof(u32)));
    }

    // Sets up all the OpenGL state it relies on, uploads the recorded data, replays the calls and
    // leaves buffers, program and texture unbound. The counts go back to 0 even when there was
    // nothing to draw.
    static void render_flush(void* uptr) {
        Context* gl = self(uptr);
        if (gl->ncalls > 0) {
            s_gl->glUseProgram(gl->prog);
            s_gl->glEnable(GL_CULL_FACE);
            s_gl->glCullFace(GL_BACK);
            s_gl->glFrontFace(GL_CCW);
            s_gl->glEnable(GL_BLEND);
            s_gl->glDisable(GL_DEPTH_TEST);
            s_gl->glDisable(GL_SCISSOR_TEST);
            s_gl->glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
            // State belongs to a context, and other code may have changed it since the last flush.
            // It is therefore set directly here, without the cache, and the cached values are then
            // made to agree.
            s_gl->glStencilMask(0xffffffff);
            s_gl->glStencilOp(GL_KEEP, GL_KEEP, GL_KEEP);
            s_gl->glStencilFunc(GL_ALWAYS, 0, 0xffffffff);
            s_gl->glActiveTexture(GL_TEXTURE0);
            s_gl->glBindTexture(GL_TEXTURE_2D, 0);
            gl->boundTexture = 0;
            gl->stencilMask = 0xffffffff;
            gl->stencilFunc = GL_ALWAYS;
            gl->stencilFuncRef = 0;
            gl->stencilFuncMask = 0xffffffff;
            gl->blendFunc[0] = gl->blendFunc[1] = gl->blendFunc[2] = gl->blendFunc[3] = GL_INVALID_ENUM;

            // A vertex array of this flush's own: vertex arrays are not shared between contexts,
            // and the flush runs with whichever canvas context is current.
            GLuint vertArr = 0;
            // A core profile context draws nothing without a vertex array bound, and the attribute
            // set-up below is stored in it, so it has to come first.
            if constexpr (IsGL3) {
                s_gl->glGenVertexArrays(1, &vertArr);
                s_gl->glBindVertexArray(vertArr);
            }
            // glBufferData replaces the contents as a whole, so nothing remains of the previous
            // flush. Vertices and indices of all calls go up together and the calls then use
            // offsets into them.
            s_gl->glBindBuffer(GL_ARRAY_BUFFER, gl->vertBuf);
            s_gl->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr(gl->nverts) * GLsizeiptr(sizeof(Vertex)),
                               gl->verts, GL_STREAM_DRAW);
            // The index buffer's binding is part of the vertex array (OpenGL 3 path).
            s_gl->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, gl->indexBuf);
            s_gl->glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(gl->nindices) * GLsizeiptr(sizeof(u32)),
                               gl->indices, GL_STREAM_DRAW);
            for (GLuint attribute = 0; attribute < 4; attribute++)
                s_gl->glEnableVertexAttribArray(attribute);
            // The pointers refer to the buffer bound to GL_ARRAY_BUFFER at this moment, so vertBuf
            // must be bound already. The last argument is the byte offset of the member within a
            // Vertex.
            s_gl->glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                        reinterpret_cast<const void*>(offsetof(Vertex, x)));
            s_gl->glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                        reinterpret_cast<const void*>(offsetof(Vertex, u)));
            s_gl->glVertexAttribPointer(2, 4, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                        reinterpret_cast<const void*>(offsetof(Vertex, color)));
            s_gl->glVertexAttribPointer(3, 1, GL_FLOAT, GL_FALSE, sizeof(Vertex),
                                        reinterpret_cast<const void*>(offsetof(Vertex, strokeMult)));

            // glUniform writes to the program in use, which is the general one since the
            // glUseProgram above. Setting programInUse next lets use_program skip a second switch.
            s_gl->glUniform1i(gl->loc[LOC_TEX], 0);
            s_gl->glUniform4fv(gl->loc[LOC_VIEWSIZE], 1, gl->view);
            gl->programInUse = PROGRAM_GENERAL;
            // The plain programs get the texture unit and view the first time they are used.
            bool programSet[PROGRAM_COUNT] = {true, false, false, false};

            for (s32 i = 0; i < gl->ncalls; i++) {
                const Call* call = &gl->calls[i];
                blend_func_separate(gl, call);
                use_program(gl, call->plain);
                // Uniform values stay with their program, so once per flush is enough. It has to
                // happen after use_program, since the values go to the program in use.
                if (!programSet[gl->programInUse]) {
                    const GLint* loc = locations_of(gl, gl->programInUse);
                    s_gl->glUniform1i(loc[LOC_TEX], 0);
                    s_gl->glUniform4fv(loc[LOC_VIEWSIZE], 1, gl->view);
                    programSet[gl->programInUse] = true;
                }
                switch (call->type) {
                case CALL_FILL:
                    draw_fill(gl, call);
                    break;
                case CALL_CONVEXFILL:
                    draw_triangles(gl, call);
                    break;
                case CALL_STROKE:
                    draw_stroke(gl, call);
                    break;
                case CALL_TRIANGLES:
                    draw_triangles(gl, call);
                    break;
                default:
                    break;
                }
            }

            for (GLuint attribute = 0; attribute < 4; attribute++)
                s_gl->glDisableVertexAttribArray(attribute);
            if constexpr (IsGL3) {
                s_gl->glBindVertexArray(0);
                s_gl->glDeleteVertexArrays(1, &vertArr);
            }
            s_gl->glDisable(GL_CULL_FACE);
            s_gl->glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
            s_gl->glBindBuffer(GL_ARRAY_BUFFER, 0);
            s_gl->glUseProgram(0);
            // No program is in use now although the cache names the general one. That does no harm
            // to the next flush, which calls glUseProgram itself before it relies on the cache.
            gl->programInUse = PROGRAM_GENERAL;
            bind_texture(gl, 0);
        }
        // Only the counts are reset; the arrays keep their capacity, so later frames of the same
        // size need no allocation. All five go together, because calls refer to the other arrays
        // by offset.
        gl->nverts = 0;
        gl->nindices = 0;
        gl->npaths = 0;
        gl->ncalls = 0;
        gl->nuniforms = 0;
    }

    // Only stores the view; render_flush sends it to the programs. Everything recorded before a
    // flush is thus drawn with the last view set. The last argument is not used.
    static void render_viewport(void* uptr, f32 x, f32 y, f32 width, f32 height, f32) {
        Context* gl = self(uptr);
        gl->view[0] = x;
        gl->view[1] = y;
        gl->view[2] = width;
        gl->view[3] = height;
    }

    // Drops what was recorded since the last flush without calling OpenGL. Textures created
    // meanwhile stay.
    static void render_cancel(void* uptr) {
        Context* gl = self(uptr);
        gl->nverts = 0;
        gl->nindices = 0;
        gl->npaths = 0;
        gl->ncalls = 0;
        gl->nuniforms = 0;
    }

    // Also runs after a failed render_create, when some names may still be 0 and some arrays null,
    // hence the tests. A context that shares these objects has to be current for the deletions to
    // reach them.
    static void render_delete(void* uptr) {
        Context* gl = self(uptr);
        if (!gl) return;
        if (gl->prog != 0) s_gl->glDeleteProgram(gl->prog);
        if (gl->vert != 0) s_gl->glDeleteShader(gl->vert);
        if (gl->frag != 0) s_gl->glDeleteShader(gl->frag);
        if (gl->plainProg != 0) s_gl->glDeleteProgram(gl->plainProg);
        if (gl->plainFrag != 0) s_gl->glDeleteShader(gl->plainFrag);
        if (gl->plainVert != 0) s_gl->glDeleteShader(gl->plainVert);
        if (gl->colorProg != 0) s_gl->glDeleteProgram(gl->colorProg);
        if (gl->colorFrag != 0) s_gl->glDeleteShader(gl->colorFrag);
        if (gl->colorVert != 0) s_gl->glDeleteShader(gl->colorVert);
        if (gl->trianglesProg != 0) s_gl->glDeleteProgram(gl->trianglesProg);
        if (gl->trianglesFrag != 0) s_gl->glDeleteShader(gl->trianglesFrag);
        if (gl->vertBuf != 0) s_gl->glDeleteBuffers(1, &gl->vertBuf);
        if (gl->indexBuf != 0) s_gl->glDeleteBuffers(1, &gl->indexBuf);
        // Slots freed earlier have the name 0 and are passed over; textures marked
        // NVG_IMAGE_NODELETE are left to their owner.
        for (s32 i = 0; i < gl->ntextures; i++) {
            Texture* tex = &gl->textures[i];
            if (tex->tex != 0 && !(tex->flags & NVG_IMAGE_NODELETE)) s_gl->glDeleteTextures(1, &tex->tex);
        }
        memory_free(gl->textures);
        memory_free(gl->paths);
        memory_free(gl->verts);
        memory_free(gl->indices);
        memory_free(gl->uniforms);
        memory_free(gl->calls);
        // The Context itself goes last, since its arrays are reached through it. After this the
        // userPtr of the renderer is no longer valid.
        memory_free(gl);
    }

    // ---- the path's public operations ----

    static bool load_functions() {
        // Needs a current context, as the functions are looked up for it. Returns false if there
        // is none or if it does not offer the version of this path.
        QOpenGLContext* current = QOpenGLContext::currentContext();
        if (!current) return false;
        GL* table = QOpenGLVersionFunctionsFactory::get<GL>(current);
        if (!table || !table->initializeOpenGLFunctions()) return false;
        // Stored only once the table is ready, so a failed attempt leaves an earlier table in
        // place and create never sees a half-prepared one.
        s_gl = table;
        return true;
    }

    static NVGcontext* create(s32 flags) {
        // Without the function table the callbacks would call through null, so creation is refused
        // until load_functions has succeeded.
        if (!s_gl) return nullptr;
        // The zero fill matters: counts, capacities, array pointers, object names and cached state
        // all start at 0, and alloc_texture, the growing arrays and render_delete build on that.
        auto* gl = static_cast<Context*>(
            memory_alloc(sizeof(Context), alignof(Context), NVG_TAG, MEMORYFLAG_ZeroFill));
        if (!gl) return nullptr;
        NVGparams params{};
        params.renderCreate = render_create;
        params.renderCreateTexture = render_create_texture;
        params.renderDeleteTexture = render_delete_texture;
        params.renderUpdateTexture = render_update_texture;
        params.renderGetTextureSize = render_get_texture_size;
        params.renderViewport = render_viewport;
        params.renderFlush = render_flush;
        params.renderCancel = render_cancel;
        params.renderFill = render_fill;
        params.renderStroke = render_stroke;
        params.renderTriangles = render_triangles;
        params.renderDelete = render_delete;
        params.userPtr = gl;
        params.edgeAntiAlias = (flags & NVG_ANTIALIAS) ? 1 : 0;
        // Must come before nvgCreateInternal, which calls render_create; that already reads the
        // flags to choose the shader options.
        gl->flags = flags;
        // On failure the renderer context has already run render_delete, which freed gl.
        return nvgCreateInternal(&params);
    }
};

} // namespace qm::vggl
