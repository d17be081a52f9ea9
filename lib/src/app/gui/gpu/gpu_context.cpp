// The attached life of the GPU context: canvases attach at their first frame and detach when their
// OpenGL context goes away; the first attach reads the driver's texture limit, starts the tracker
// and brings in the interface fonts, the last detach discards every GPU object. Frames run between
// gpu_begin and gpu_end and never nest.

#include "qm/app/gui/gpu/gpu.h"
#include "qm/app/gui/gpu/gpunanovg.h"
#include "qm/app/gui/gpu/gpuview.h"
#include "qm/core/config.h"
#include "qm/core/filedata.h"
#include "qm/core/log.h"
#include "qm/core/memory.h"
#include "qm/core/path.h"
#include "qm/core/string.h"
#include "qm/vg/vgtext.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace qm {

namespace {

constexpr u32 GPU_DefaultMaxTextureSize = 1024;

// The font of the name in the renderer context, else the file of the resources folder read and made
// a font of that name; -1 when neither. The renderer context keeps its own copy of the bytes and
// frees it with the font: the context outlives this record (one GUI application's end and the next's
// start share it), so the fonts it holds must not point into files this record unmaps.
s32 gpu_load_font(NVGcontext* vg, const char* name, const char* filename) {
    const s32 found = nvgFindFont(vg, name);
    if (found >= 0) return found;
    FolderScope resources;
    folder_set_special(resources, FOLDERKIND_BundleResources);
    FilepathScope path;
    filepath_join(path, resources, filename);
    filebuffer_t file;
    filebuffer_init(file);
    if (!filebuffer_map(file, filepath_string(path))) {
        filebuffer_term(file);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Graphics, "font \"%s\" not loaded: cannot read %s", name,
                   filepath_cstr(path));
        return -1;
    }
    const buffer_t& bytes = filebuffer_buffer(file);
    const u64 size = buffer_num_bytes(bytes);
    s32 id = -1;
    if (size > 0 && size <= u64(INT32_MAX)) {
        // Owned by the renderer from here on, freed at once when it cannot be used.
        if (u8* copy = static_cast<u8*>(memory_alloc(size, 0, make_tag("fnt"), 0))) {
            std::memcpy(copy, buffer_ptr(bytes), size);
            id = nvgCreateFontMem(vg, name, copy, static_cast<s32>(size), 1);
        }
    }
    filebuffer_term(file);
    if (id < 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Graphics, "font \"%s\" not loaded: %s is not a usable font",
                   name, filepath_cstr(path));
    }
    return id;
}

} // namespace

void gpu_attach(gpu_t& obj, gpuview_t& view, NVGcontext* vg) {
    (void)view;
    obj.ref_count++;
    if (obj.ref_count != 1) return;

    obj.max_texture_size = GPU_DefaultMaxTextureSize;
    obj.nanovg_ctx = vg;
    if (QOpenGLContext* context = QOpenGLContext::currentContext()) {
        GLint limit = 0;
        QOpenGLFunctions* gl = context->functions();
        gl->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &limit);
        if (gl->glGetError() == GL_NO_ERROR && limit > 0) obj.max_texture_size = static_cast<u32>(limit);
    }

    char text[16];
    snprintf(text, sizeof(text), "%u", obj.max_texture_size);
    {
        Config key;
        key.bind(String("qmimage.max_texture_size"), String("8192"));
        key.setValue(String(text));
    }

    gputracker_start(obj.tracker);

    if (vg) {
        obj.font_sans = gpu_load_font(vg, "sans", "DejaVuSans.ttf");
        obj.font_mono = gpu_load_font(vg, "mono", "DejaVuSansMono.ttf");
    }

    log_printf(LOGLEVEL_Info, LOGCATEGORY_Graphics, "renderer: QtOpenGL (max texture size %u)",
               obj.max_texture_size);
}

void gpu_detach(gpu_t& obj, gpuview_t& view) {
    gpuview_release_histograms(view);
    gpuview_release_textures(view);
    if (obj.ref_count <= 0) {
        QM_ASSERT_AS(obj.ref_count > 0, "obj.ref_count > 0");
        return;
    }
    obj.ref_count--;
    if (obj.ref_count != 0) return;
    gputracker_discard(obj.tracker);
    gpunanovg_end_offscreen(obj);
    obj.max_texture_size = 0;
    obj.nanovg_ctx = nullptr;
    obj.font_sans = -1;
    obj.font_mono = -1;
}

void gpu_begin(gpu_t& obj) {
    QM_ASSERT_AS(obj.is_active == false, "obj.is_active == false");
    obj.is_active = true;
    obj.frames++;
}

void gpu_end(gpu_t& obj) {
    QM_ASSERT_AS(obj.is_active, "obj.is_active");
    obj.is_active = false;
}

void gpu_update(gpu_t& obj) {
    gputracker_send(obj.tracker);
    gputracker_purge(obj.tracker);
}

} // namespace qm
