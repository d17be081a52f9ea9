// Photo metadata read from and written into files that exiftool writes and reads back: JPEG, PNG,
// TIFF, DNG and CR3; the orientation through the decoders; the rating file; damaged inputs.

#include "qm/image/exif.h"

#include "qm/core/buffer.h"
#include "qm/core/filehooks.h"
#include "qm/core/log.h"
#include "qm/core/string.h"
#include "qm/core/stringarray.h"
#include "qm/image/imagecontext.h"
#include "qm/image/pixels.h"
#include "rawfiles.h"
#include "support/core_fixture.h"
#include "support/logcapture.h"
#include "support/tempdir.h"
#include "testimages.h"

#include <gtest/gtest.h>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

using namespace qm;
using namespace qm::test;

namespace {

class MetadataTest : public CoreTest {
protected:
    // The file hooks are shared by the whole process, so one that a test replaced would still act
    // in the next test. Resetting them here covers a test body that ended before its own
    // filehooks_reset().
    void TearDown() override {
        filehooks_reset();
        CoreTest::TearDown();
    }
};

// ---- files ----

std::string bare_jpeg() {
    // The encoder runs at the first call and the bytes are kept. Callers get a copy, so a test may
    // change its bytes without affecting the next one.
    static const std::string jpeg = cjpeg(make_ppm(64, 48, 3));
    return jpeg;
}
std::string bare_png() {
    static const std::string png = run_tool({"convert", "ppm:-", "png:-"}, make_ppm(64, 48, 3));
    return png;
}
std::string bare_tiff() {
    static const std::string tiff =
        run_tool({"convert", "ppm:-", "-compress", "none", "tif:-"}, make_ppm(64, 48, 3));
    return tiff;
}

// exiftool with the arguments, on the bytes; the file it writes.
std::string exiftool_write(const std::string& bytes, const std::vector<std::string>& args) {
    // The second "-q" silences exiftool's warnings as well as its informational messages.
    std::vector<std::string> argv = {"exiftool", "-q", "-q"};
    argv.insert(argv.end(), args.begin(), args.end());
    // "-o -" sends the new file to standard output and the last "-" names standard input as the
    // source, so the bytes pass through pipes and no file on disk is changed.
    argv.insert(argv.end(), {"-o", "-", "-"});
    return run_tool(argv, bytes);
}

// What exiftool prints for one tag ("-s3", optionally "-n"), without the line end.
std::string exiftool_tag(const std::string& bytes, const std::string& tag, bool numeric = false) {
    // With "-a" exiftool lists duplicates too. If the chosen group held a tag twice, both lines
    // would be returned and a comparison with one value would fail.
    std::vector<std::string> argv = {"exiftool", "-s3", "-a"};
    if (numeric) argv.push_back("-n");
    argv.push_back("-" + tag);
    argv.push_back("-");
    std::string out = run_tool(argv, bytes);
    // A tag the file does not have prints nothing, so the result is then an empty string. Tests
    // use that to check that a tag is absent.
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r'))
        out.pop_back();
    return out;
}

// The "#" in "Orientation#" hands exiftool the raw number 6 instead of a description. The fraction
// of a second is a tag of its own, which the reader has to join to the date, and the rating is the
// one value here that goes to XMP instead of EXIF.
const std::vector<std::string> SHOOTING_VALUES = {
    "-EXIF:FNumber=2.8",
    "-EXIF:ExposureTime=1/250",
    "-EXIF:ISO=400",
    "-EXIF:FocalLength=50",
    "-EXIF:DateTimeOriginal=2024:05:01 10:20:30",
    "-EXIF:SubSecTimeOriginal=12",
    "-EXIF:UserComment=Café",
    "-EXIF:Orientation#=6",
    "-EXIF:ExifImageWidth=64",
    "-EXIF:ExifImageHeight=48",
    "-XMP-xmp:Rating=3",
};

// A TIFF structure of one IFD (little-endian): the entries' values are inline (at most 4 bytes)
// or placed after the IFD.
struct TiffEntry {
    u16 tag;
    u16 type;
    // Counts values of the given type, not bytes: one rational (type 5) has count 1 and 8 bytes,
    // while "Canon" as text (type 2) has count 6 because the closing zero belongs to it.
    u32 count;
    std::string value; // the value's bytes, little-endian
};
// Low byte first: 0x0112 becomes 12 01.
std::string le16(u16 v) {
    return std::string{char(v & 0xFF), char(v >> 8)};
}
std::string le32(u32 v) {
    return le16(u16(v & 0xFFFF)) + le16(u16(v >> 16));
}
// Lays out an 8-byte header, the IFD and then the values too long for their entry. Two entries
// make an IFD of 2 + 2 * 12 + 4 = 30 bytes, so the first long value lies at offset 38. The entries
// are written in the order given, and TIFF wants them ascending by tag, so the caller has to list
// them that way.
std::string tiff_ifd(std::vector<TiffEntry> entries) {
    // The fourth header byte is a zero. It is appended as a string of length 1 because a zero
    // inside the literal would end the text there. The 8 is the offset of the IFD, right behind
    // the header.
    std::string out = "II*" + std::string(1, '\0') + le32(8);
    const u32 ifd_size = 2 + 12 * u32(entries.size()) + 4;
    std::string extra;
    out += le16(u16(entries.size()));
    for (const TiffEntry& e : entries) {
        out += le16(e.tag) + le16(e.type) + le32(e.count);
        // A short value sits at the low end of the 4-byte field with zeros behind it: orientation
        // 8 becomes 08 00 00 00.
        if (e.value.size() <= 4) {
            out += e.value + std::string(4 - e.value.size(), '\0');
        } else {
            // Offsets count from the start of the TIFF header. In CMT2 the IFD has 2 + 5 * 12 + 4
            // = 66 bytes, so the exposure time lies at 74, the aperture at 82, the date at 90 and
            // the focal length at 90 + 20 = 110. Values of even length keep the next offset even,
            // as TIFF asks.
            out += le32(8 + ifd_size + u32(extra.size()));
            extra += e.value;
        }
    }
    // A next-IFD offset of zero ends the chain. These 4 bytes are part of ifd_size above.
    out += le32(0);
    return out + extra;
}

// A CR3 whose Canon box holds CMT1 (IFD0 with the orientation) and CMT2 (the EXIF IFD).
std::string cr3_with_metadata(u16 orientation) {
    Cr3Options o;
    o.trak_jpeg = cjpeg(make_ppm(64, 48, 5));
    o.prvw_jpeg = cjpeg(make_ppm(16, 12, 6));
    // The explicit length 6 keeps the closing zero of "Canon", which would be lost if the string
    // were built from the literal alone. Being longer than 4 bytes the text goes behind the IFD,
    // while the orientation stays inside its entry.
    const std::string cmt1 =
        tiff_ifd({{0x010F, 2, 6, std::string("Canon\0", 6)}, {0x0112, 3, 1, le16(orientation)}});
    // The EXIF tags stand directly in the first IFD of this structure, with no pointer tag leading
    // to them. Rationals are numerator then denominator, so 28 and 10 give 2.8. The entries ascend
    // by tag number.
    const std::string cmt2 = tiff_ifd({
        {0x829A, 5, 1, le32(1) + le32(250)},                       // ExposureTime
        {0x829D, 5, 1, le32(28) + le32(10)},                       // FNumber
        {0x8827, 3, 1, le16(400)},                                 // ISOSpeedRatings
        {0x9003, 2, 20, std::string("2024:05:01 10:20:30\0", 20)}, // DateTimeOriginal
        {0x920A, 5, 1, le32(50) + le32(1)},                        // FocalLength
    });
    o.canon_boxes = bmff_box("CMT1", cmt1) + bmff_box("CMT2", cmt2);
    return make_cr3(o);
}

std::string str(const string_t& text) {
    return string_cstr(text);
}

struct Read {
    bool ok = false;
    exif_t exif{};
    // Pairing exif_init with exif_term in the destructor releases the fields even when an ASSERT
    // leaves the test early.
    Read() { exif_init(exif); }
    ~Read() { exif_term(exif); }
};

bool read_bytes(Read& r, const std::string& bytes) {
    buffer_t buffer = bytes_of(bytes);
    r.ok = exif_read(r.exif, buffer);
    return r.ok;
}

// What decoding the bytes through the image pipeline gave.
struct Decoded {
    bool ok = false;
    u32 width = 0;
    // The value that stands for "no orientation known", which tests expect for files without the
    // tag. A decode that sets nothing therefore cannot pass for a rotated picture.
    Orientation orientation = ORIENTATION_Count;
};

Decoded decode(const buffer_t& bytes) {
    ImageContext image(true);
    pixels_t pixels;
    pixels_init(pixels);
    // No format is named in advance, so the outcome rests on the bytes themselves.
    ImageFormat format = IMAGEFORMAT_Unknown;
    Decoded d;
    d.ok = image.decode(bytes, format, pixels);
    // The numbers are copied out before pixels_term gives the pixels up, so Decoded owns nothing
    // and can be returned freely.
    d.width = pixels.info.width;
    d.orientation = pixels.info.orientation;
    pixels_term(pixels);
    return d;
}

// Four texts in field order.
struct Texts {
    stringarray_t list{};
    explicit Texts(const std::vector<std::string>& texts) {
        stringarray_init(list);
        for (const std::string& text : texts)
            stringarray_append(list, String(text.c_str()));
    }
    ~Texts() { stringarray_term(list); }
};

// Runs f with standard error sent to a file; gives what was written there.
template <typename F> std::string stderr_of(F f) {
    // Text still buffered from earlier has to leave for the real standard error first, or it would
    // land in the file and count as output of f.
    std::fflush(stderr);
    std::string path = temp_name_template("qm-stderr");
    const int fd = mkstemp(path.data());
    // The swap is made on the file descriptor, so it also catches output that a library writes
    // without going through this program's log. The duplicate keeps the real standard error
    // reachable for the way back. f has to return normally, since the restoring steps are plain
    // statements after it.
    const int saved = dup(2);
    dup2(fd, 2);
    f();
    // Flushed again while descriptor 2 still points to the file, otherwise the last output of f
    // would appear on the real standard error and be missing from the result.
    std::fflush(stderr);
    dup2(saved, 2);
    close(saved);
    std::string out;
    char chunk[4096];
    // Descriptor 2 was a duplicate of fd and shared its file position, which now stands at the end
    // of what was written. Without the seek the loop would read nothing.
    lseek(fd, 0, SEEK_SET);
    ssize_t got = 0;
    while ((got = ::read(fd, chunk, sizeof(chunk))) > 0)
        out.append(chunk, size_t(got));
    close(fd);
    unlink(path.c_str());
    return out;
}

} // namespace

// ---- reading ----

TEST_F(MetadataTest, ReadsWhatExiftoolWroteInEveryFormat) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"JPEG", exiftool_write(bare_jpeg(), SHOOTING_VALUES)},
        {"PNG", exiftool_write(bare_png(), SHOOTING_VALUES)},
        {"TIFF", exiftool_write(bare_tiff(), SHOOTING_VALUES)},
        {"DNG", exiftool_write(make_dng({cjpeg(make_ppm(64, 48, 4)), 64, 48}), SHOOTING_VALUES)},
    };
    for (const Case& c : cases) {
        // Tells a file that exiftool failed to produce apart from one that exif_read failed to
        // read.
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        Read r;
        ASSERT_TRUE(read_bytes(r, c.bytes)) << c.name;
        EXPECT_TRUE(exif_is_valid(r.exif)) << c.name;
        // The oracle: what exiftool lists for the same file.
        EXPECT_EQ(str(r.exif.aperture), exiftool_tag(c.bytes, "ExifIFD:FNumber")) << c.name;
        EXPECT_EQ(str(r.exif.shutter_speed), exiftool_tag(c.bytes, "ExifIFD:ExposureTime")) << c.name;
        EXPECT_EQ(str(r.exif.iso), exiftool_tag(c.bytes, "ExifIFD:ISO")) << c.name;
        // The numeric form is needed because exiftool otherwise prints the focal length with a
        // unit, while the field holds the bare number.
        EXPECT_EQ(str(r.exif.focal_length), exiftool_tag(c.bytes, "ExifIFD:FocalLength", true)) << c.name;
        EXPECT_EQ(str(r.exif.user_comment), exiftool_tag(c.bytes, "ExifIFD:UserComment")) << c.name;
        // The enum value is turned back into the number EXIF stores, so that it can be compared
        // with exiftool's numeric output: ORIENTATION_Rotate90 gives 6.
        EXPECT_EQ(std::to_string(exif_orientation_code(r.exif.orientation)),
                  exiftool_tag(c.bytes, "IFD0:Orientation", true))
            << c.name;
        EXPECT_EQ(std::to_string(r.exif.width), exiftool_tag(c.bytes, "ExifIFD:ExifImageWidth")) << c.name;
        EXPECT_EQ(std::to_string(r.exif.height), exiftool_tag(c.bytes, "ExifIFD:ExifImageHeight")) << c.name;
        EXPECT_EQ(std::to_string(r.exif.rating), exiftool_tag(c.bytes, "XMP-xmp:Rating")) << c.name;
        // exiftool's "2024:05:01 10:20:30.12" in the XMP form.
        EXPECT_EQ(exiftool_tag(c.bytes, "Composite:SubSecDateTimeOriginal"), "2024:05:01 10:20:30.12")
            << c.name;
        EXPECT_EQ(str(r.exif.date_time), "2024-05-01T10:20:30.12") << c.name;
        // The literal values as well, so that an oracle that changed its mind is noticed.
        EXPECT_EQ(str(r.exif.aperture), "2.8") << c.name;
        EXPECT_EQ(str(r.exif.shutter_speed), "1/250") << c.name;
        EXPECT_EQ(str(r.exif.user_comment), "Café") << c.name;
        EXPECT_EQ(r.exif.orientation, ORIENTATION_Rotate90) << c.name;
        EXPECT_EQ(r.exif.rating, 3u) << c.name;
    }
}

TEST_F(MetadataTest, ReadsCanonCr3MetadataBoxes) {
    // 8 is EXIF's number for a picture to be turned by 270 degrees, and it differs from the 6 used
    // in the other fixtures.
    const std::string cr3 = cr3_with_metadata(8);
    // The generated file is one exiftool reads the same way.
    EXPECT_EQ(exiftool_tag(cr3, "Orientation", true), "8");
    EXPECT_EQ(exiftool_tag(cr3, "FNumber"), "2.8");
    Read r;
    ASSERT_TRUE(read_bytes(r, cr3));
    EXPECT_EQ(r.exif.orientation, ORIENTATION_Rotate270);
    EXPECT_EQ(str(r.exif.aperture), "2.8");
    EXPECT_EQ(str(r.exif.shutter_speed), "1/250");
    EXPECT_EQ(str(r.exif.iso), "400");
    EXPECT_EQ(str(r.exif.focal_length), "50");
    // CMT2 holds no fraction of a second, so the text ends at the seconds, unlike the ".12" in the
    // test above.
    EXPECT_EQ(str(r.exif.date_time), "2024-05-01T10:20:30");
}

TEST_F(MetadataTest, PropertiesListRawValuesInReadingOrder) {
    Read r;
    ASSERT_TRUE(read_bytes(r, exiftool_write(bare_jpeg(), SHOOTING_VALUES)));
    std::vector<std::string> paths;
    std::vector<std::string> values;
    for (const exifproperty_t& p : r.exif.properties) {
        paths.push_back(str(p.path));
        values.push_back(str(p.value));
    }
    // The order is the reader's own and not that of the file: the two dimensions come first
    // although their EXIF tag numbers are higher than that of FNumber. Values from native EXIF are
    // listed under XMP-style paths as well, and the ISO, a list in XMP, carries the index of its
    // first item.
    const std::vector<std::string> expected_paths = {
        "exif:PixelXDimension", "exif:PixelYDimension", "tiff:Orientation",        "exif:DateTimeOriginal",
        "exif:FNumber",         "exif:ExposureTime",    "exif:ISOSpeedRatings[1]", "exif:FocalLength",
        "exif:UserComment",     "xmp:Rating",
    };
    EXPECT_EQ(paths, expected_paths);
    // Has to stop the test on a mismatch, because the next lines index the vector directly and the
    // comparison of the paths lets the test go on.
    ASSERT_EQ(values.size(), 10u);
    // 14/5 is 2.8 as a reduced fraction. The property keeps the fraction while exif.aperture holds
    // the decimal text.
    EXPECT_EQ(values[4], "14/5") << "the rational as the file holds it";
    EXPECT_EQ(values[5], "1/250");
}

TEST_F(MetadataTest, XmpGivesWhatNativeExifDoesNot) {
    TempDir dir;
    // exiftool takes a ready-made packet from a file, hence the temporary directory. The values
    // are chosen to tell the sources and rules apart: 56/10 would read as 5.6 against the native
    // 4, the ISO list has two items, the comment is a language alternative and the rating lies
    // above 5.
    ASSERT_TRUE(dir.write("packet.xmp",
                          "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                          "<rdf:Description rdf:about='' xmlns:exif='http://ns.adobe.com/exif/1.0/' "
                          "xmlns:xmp='http://ns.adobe.com/xap/1.0/'>"
                          "<exif:FNumber>56/10</exif:FNumber><exif:ExposureTime>1/3200</exif:ExposureTime>"
                          "<exif:ISOSpeedRatings><rdf:Seq><rdf:li>800</rdf:li><rdf:li>1600</rdf:li></rdf:Seq>"
                          "</exif:ISOSpeedRatings>"
                          "<exif:UserComment><rdf:Alt><rdf:li xml:lang='x-default'>Grüße</rdf:li></rdf:Alt>"
                          "</exif:UserComment><xmp:Rating>7</xmp:Rating>"
                          "</rdf:Description></rdf:RDF></x:xmpmeta>"));
    // Native EXIF holds the aperture: it wins over the XMP one.
    const std::string jpeg =
        exiftool_write(bare_jpeg(), {"-xmp<=" + dir.file("packet.xmp"), "-EXIF:FNumber=4"});
    Read r;
    ASSERT_TRUE(read_bytes(r, jpeg));
    EXPECT_EQ(str(r.exif.aperture), "4");
    EXPECT_EQ(str(r.exif.shutter_speed), "1/3200");
    EXPECT_EQ(str(r.exif.iso), "800") << "the first item";
    EXPECT_EQ(str(r.exif.user_comment), "Grüße");
    EXPECT_EQ(r.exif.rating, 5u) << "clamped";
    EXPECT_EQ(r.exif.orientation, ORIENTATION_Count) << "no orientation in the file";
}

TEST_F(MetadataTest, NonNumericXmpDimensionFailsTheReadKeepingEarlierFields) {
    TempDir dir;
    // One value is no number at all. The other is 2^32, one more than the 4294967295 that an
    // unsigned 32-bit field can hold.
    for (const char* width : {"abc", "4294967296"}) {
        ASSERT_TRUE(dir.write("packet.xmp",
                              std::string("<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                                          "<rdf:Description rdf:about='' "
                                          "xmlns:exif='http://ns.adobe.com/exif/1.0/'>"
                                          "<exif:PixelXDimension>") +
                                  width + "</exif:PixelXDimension></rdf:Description></rdf:RDF></x:xmpmeta>"));
        const std::string jpeg =
            exiftool_write(bare_jpeg(), {"-xmp<=" + dir.file("packet.xmp"), "-EXIF:FNumber=2.8"});
        // Made anew for each width, so that the count of 1 below belongs to one read.
        LogCapture log(LOGCATEGORY_Image);
        Read r;
        EXPECT_FALSE(read_bytes(r, jpeg)) << width;
        EXPECT_FALSE(exif_is_valid(r.exif)) << width;
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to parse XMP data"), 1u) << width << log.text();
        EXPECT_EQ(str(r.exif.aperture), "2.8") << "the field read before the error stays";
        // 4294967296 cut down to 32 bits would also give 0, so for that case it is the false
        // result above, and not this line, that shows the overflow was noticed.
        EXPECT_EQ(r.exif.width, 0u);
    }
}

TEST_F(MetadataTest, CommentsBlankOrUnicode) {
    struct Case {
        const char* name;
        std::string fill; // replaces the eight placeholder characters
        const char* expected;
    };
    // The fills with zeros are built with an explicit length of 8, since a zero would otherwise
    // end the string.
    const Case cases[] = {
        {"zeros", std::string(8, '\0'), ""},
        {"spaces", std::string(8, ' '), ""},
        {"text then zeros", std::string("ab\0\0\0\0\0\0", 8), "ab"},
    };
    // Eight plain letters are easy to find in the finished file, and swapping them for eight other
    // bytes leaves the lengths and offsets in the JPEG valid. The aperture makes sure that the
    // read has something to find when the comment turns out blank.
    const std::string with_placeholder =
        exiftool_write(bare_jpeg(), {"-EXIF:UserComment=QQQQQQQQ", "-EXIF:FNumber=2"});
    const size_t at = with_placeholder.find("QQQQQQQQ");
    ASSERT_NE(at, std::string::npos);
    for (const Case& c : cases) {
        std::string jpeg = with_placeholder;
        jpeg.replace(at, 8, c.fill);
        Read r;
        ASSERT_TRUE(read_bytes(r, jpeg)) << c.name;
        EXPECT_EQ(str(r.exif.user_comment), c.expected) << c.name;
    }
    Read r;
    // Characters outside ASCII make exiftool store the comment as Unicode instead of plain text,
    // so this takes the reader's other path, back to UTF-8.
    ASSERT_TRUE(read_bytes(r, exiftool_write(bare_jpeg(), {"-EXIF:UserComment=日本語 Café"})));
    EXPECT_EQ(str(r.exif.user_comment), "日本語 Café");
}

TEST_F(MetadataTest, EmptyUnknownAndBareFilesGiveFalse) {
    LogCapture log(LOGCATEGORY_Image);
    // One Read serves all four inputs, so the orientation checked at the end also shows that none
    // of them left a value behind.
    Read r;
    EXPECT_FALSE(read_bytes(r, ""));
    EXPECT_FALSE(read_bytes(r, "this is no photo at all, just some text bytes"));
    EXPECT_FALSE(read_bytes(r, std::string(4096, '\0')));
    // Checked before the bare JPEG is read, so the claim covers the empty input, the text and the
    // zeros.
    EXPECT_TRUE(log.lines().empty()) << "unknown bytes are no error: " << log.text();
    EXPECT_FALSE(read_bytes(r, bare_jpeg())) << "a JPEG without any metadata";
    EXPECT_EQ(r.exif.orientation, ORIENTATION_Count);
}

// ---- the orientation through the decoders ----

TEST_F(MetadataTest, OrientationReachesTheDecoder) {
    struct Case {
        const char* name;
        std::string bytes;
        Orientation expected;
    };
    // Covers the three containers and a file without the tag, where the decoder has to report
    // ORIENTATION_Count and not some default rotation.
    const Case cases[] = {
        {"JPEG with EXIF 6", exiftool_write(bare_jpeg(), {"-EXIF:Orientation#=6"}), ORIENTATION_Rotate90},
        {"JPEG without metadata", bare_jpeg(), ORIENTATION_Count},
        {"PNG with eXIf 6", exiftool_write(bare_png(), {"-EXIF:Orientation#=6"}), ORIENTATION_Rotate90},
        {"CR3 with CMT1 8", cr3_with_metadata(8), ORIENTATION_Rotate270},
    };
    ImageContext image(true);
    for (const Case& c : cases) {
        ASSERT_FALSE(c.bytes.empty()) << c.name;
        const Decoded d = decode(bytes_of(c.bytes));
        EXPECT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.orientation, c.expected) << c.name;
    }
    // readInfo takes the metadata's orientation when the JPEG header gave none.
    buffer_t bytes = bytes_of(cases[0].bytes);
    // This call goes to the context directly because decode() above returns no metadata. readInfo
    // fills both the picture information and the exif, and both are checked.
    ImageFormat format = IMAGEFORMAT_Unknown;
    pixelinfo_t info;
    pixelinfo_init(info);
    Read r;
    EXPECT_TRUE(image.readInfo(bytes, format, info, r.exif));
    EXPECT_EQ(info.orientation, ORIENTATION_Rotate90);
    EXPECT_TRUE(exif_is_valid(r.exif));
    pixelinfo_term(info);
}

// ---- writing the four fields ----

TEST_F(MetadataTest, WritesTheFourFieldsIntoJpegPngAndTiff) {
    struct Case {
        const char* name;
        std::string bytes;
    };
    // The second JPEG already holds an artist and two creators. exiftool would print a list of
    // creators joined in one line, so the later comparison with "Zoë" alone shows that the old
    // items were replaced and not added to.
    const Case cases[] = {
        {"bare JPEG", bare_jpeg()},
        {"JPEG with EXIF and two creators",
         exiftool_write(bare_jpeg(), {"-EXIF:FNumber=2.8", "-XMP-dc:Creator=First", "-XMP-dc:Creator+=Second",
                                      "-EXIF:Artist=Old"})},
        {"PNG", bare_png()},
        {"TIFF", bare_tiff()},
    };
    // Three of the four texts hold characters outside ASCII, so a wrong encoding in either EXIF or
    // XMP shows up as a different text.
    const std::vector<std::string> texts = {"CARD-7 Grüße", "Studio shot", "© 2024 Orvanta", "Zoë"};
    for (const Case& c : cases) {
        BufferScope bytes;
        ASSERT_TRUE(buffer_set(bytes, c.bytes.data(), c.bytes.size()));
        Texts list(texts);
        LogCapture log(LOGCATEGORY_Image);
        ASSERT_TRUE(exif_write_fields(bytes, list.list)) << c.name << log.text();
        const std::string out = text_of(bytes);
        EXPECT_NE(out, c.bytes) << c.name;
        struct Tag {
            const char* tag;
            // A reference into texts, which outlives the table.
            const std::string& value;
        };
        // Four texts with two places each, one in EXIF and one in XMP, make eight tags. A reader
        // that knows one of the two standards still finds the text.
        const Tag tags[] = {
            {"ExifIFD:UserComment", texts[0]},   {"XMP-exif:UserComment", texts[0]},
            {"IFD0:ImageDescription", texts[1]}, {"XMP-dc:Description", texts[1]},
            {"IFD0:Copyright", texts[2]},        {"XMP-tiff:Copyright", texts[2]},
            {"IFD0:Artist", texts[3]},           {"XMP-dc:Creator", texts[3]},
        };
        for (const Tag& t : tags)
            EXPECT_EQ(exiftool_tag(out, t.tag), t.value) << c.name << " " << t.tag;
        EXPECT_EQ(log.count(LOGLEVEL_Info, "photo metadata written (exif:UserComment): CARD-7 Grüße"), 1u)
            << c.name << log.text();
        EXPECT_EQ(log.count(LOGLEVEL_Info, "photo metadata written (dc:creator): Zoë"), 1u) << c.name;
        // The picture itself is still there and still decodes.
        const Decoded d = decode(bytes);
        EXPECT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.width, 64u) << c.name;
        // And it reads back as a comment of ours.
        Read r;
        ASSERT_TRUE(read_bytes(r, out)) << c.name;
        EXPECT_EQ(str(r.exif.user_comment), texts[0]) << c.name;
    }
}

// A save makes room for the new file before it is built: the old size and some to spare. A new
// file within that room and one far beyond it are both written whole.
TEST_F(MetadataTest, ANewFileLargerThanTheRoomMadeForItIsWrittenWhole) {
    struct Case {
        const char* name;
        std::string bytes;
        size_t text_bytes;
    };
    // The long texts go into a TIFF because the length of a JPEG segment is a 16-bit number and
    // could not hold 100000 bytes, whereas TIFF counts with 32 bits.
    const Case cases[] = {
        {"JPEG, short texts", bare_jpeg(), 20},
        {"TIFF, texts of 100 kB each", bare_tiff(), 100000},
    };
    for (const Case& c : cases) {
        std::vector<std::string> texts;
        for (char letter : std::string("abcd")) {
            std::string text;
            // Each piece names its own position, so a lost or shifted part changes the text. For
            // "a" and 20 bytes the pieces are "a0 a3 a6 a9 a12 a16 ", which is exactly 20 long and
            // becomes 19 once the last space is removed.
            while (text.size() < c.text_bytes)
                text += std::string(1, letter) + std::to_string(text.size()) + " ";
            text.pop_back(); // no trailing space, which readers trim
            texts.push_back(text);
        }
        BufferScope bytes;
        ASSERT_TRUE(buffer_set(bytes, c.bytes.data(), c.bytes.size()));
        Texts list(texts);
        LogCapture log(LOGCATEGORY_Image);
        ASSERT_TRUE(exif_write_fields(bytes, list.list)) << c.name << log.text();
        const std::string out = text_of(bytes);
        // The limit of 65536 merely separates the two cases. With the long texts the file has to
        // grow by more than 4 * 100000 bytes, and the texts are stored in both EXIF and XMP, so it
        // grows by about twice that.
        if (c.text_bytes > 65536) {
            EXPECT_GT(out.size(), c.bytes.size() + 4 * c.text_bytes) << c.name << ": beyond the room";
        } else {
            // max_bytes is the buffer's capacity. It being larger than the new file shows there
            // was still spare room after the write.
            EXPECT_GT(buffer_t(bytes).max_bytes, out.size())
                << c.name << ": the new file lies in the room made for it";
        }
        EXPECT_EQ(exiftool_tag(out, "IFD0:ImageDescription"), texts[1]) << c.name;
        EXPECT_EQ(exiftool_tag(out, "XMP-dc:Creator"), texts[3]) << c.name;
        Read r;
        ASSERT_TRUE(read_bytes(r, out)) << c.name;
        EXPECT_EQ(str(r.exif.user_comment), texts[0]) << c.name;
        const Decoded d = decode(bytes);
        EXPECT_TRUE(d.ok) << c.name;
        EXPECT_EQ(d.width, 64u) << c.name;
    }
}

TEST_F(MetadataTest, EmptyFieldsAreLeftAlone) {
    const std::string jpeg =
        exiftool_write(bare_jpeg(), {"-EXIF:Copyright=Keep me", "-XMP-tiff:Copyright=Keep me"});
    BufferScope bytes;
    ASSERT_TRUE(buffer_set(bytes, jpeg.data(), jpeg.size()));
    // An empty text means "leave this field as it is", not "clear it".
    Texts list({"Only the comment", "", "", ""});
    ASSERT_TRUE(exif_write_fields(bytes, list.list));
    const std::string out = text_of(bytes);
    EXPECT_EQ(exiftool_tag(out, "ExifIFD:UserComment"), "Only the comment");
    EXPECT_EQ(exiftool_tag(out, "IFD0:Copyright"), "Keep me");
    EXPECT_EQ(exiftool_tag(out, "XMP-tiff:Copyright"), "Keep me");
    EXPECT_EQ(exiftool_tag(out, "IFD0:Artist"), "");
}

TEST_F(MetadataTest, FourEmptyTextsSucceedWithoutOpeningAndOtherCountsAssert) {
    // Bytes that cannot be opened as a photo turn the result into evidence: exif_write_fields
    // returns false for such data as soon as there is a text to write, so a true for four empty
    // texts means it returned before looking at them.
    const std::string junk = "not a photo";
    BufferScope bytes;
    ASSERT_TRUE(buffer_set(bytes, junk.data(), junk.size()));
    LogCapture log(LOGCATEGORY_Image);
    {
        Texts empty({"", "", "", ""});
        EXPECT_TRUE(exif_write_fields(bytes, empty.list)) << "nothing to write: not even opened";
        EXPECT_EQ(text_of(bytes), junk);
    }
    expectAssertions();
    for (const std::vector<std::string>& texts :
         {std::vector<std::string>{"a", "b", "c"}, std::vector<std::string>{"a", "b", "c", "d", "e"},
          std::vector<std::string>{}}) {
        // A fresh capture for each list, so the count of 1 holds for that call alone. The lists
        // have one text too few, one too many and none.
        AssertCapture asserts;
        Texts list(texts);
        EXPECT_FALSE(exif_write_fields(bytes, list.list)) << texts.size();
        EXPECT_EQ(asserts.count(), 1u) << texts.size();
    }
    EXPECT_EQ(text_of(bytes), junk);
    for (const LogCapture::Line& line : log.lines())
        EXPECT_NE(line.category, "Image") << "nothing was opened: " << line.message;
}

TEST_F(MetadataTest, FilesTheEngineCannotWriteStayUntouched) {
    struct Case {
        const char* name;
        std::string bytes;
        // Whether the failure is logged as an error. A format that cannot be written is refused
        // without one, while a damaged file of a writable format gives exactly one line for each
        // attempt.
        bool error_line;
    };
    std::string cut = exiftool_write(bare_jpeg(), SHOOTING_VALUES);
    // The identifier "Exif" and its two zeros take 6 bytes, so 34 bytes of the TIFF structure
    // remain, far fewer than the segment's length announces.
    cut.resize(cut.find("Exif") + 40); // inside the EXIF segment
    const Case cases[] = {
        {"CR3", cr3_with_metadata(1), false},
        {"unknown", "plain text", false},
        {"JPEG cut inside its EXIF", cut, true},
    };
    for (const Case& c : cases) {
        BufferScope bytes;
        ASSERT_TRUE(buffer_set(bytes, c.bytes.data(), c.bytes.size()));
        Texts list({"comment", "", "", "artist"});
        LogCapture log(LOGCATEGORY_Image);
        EXPECT_FALSE(exif_write_fields(bytes, list.list)) << c.name;
        EXPECT_EQ(text_of(bytes), c.bytes) << c.name << ": the bytes are unchanged";
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to modify XMP data"), c.error_line ? 1u : 0u)
            << c.name << log.text();
        EXPECT_EQ(log.messages(LOGLEVEL_Error).size(), c.error_line ? 1u : 0u) << c.name << log.text();
        // The first call may have logged an error line, so the log is emptied before the rating
        // call is counted.
        log.clear();
        EXPECT_FALSE(exif_write_rating_xmp(bytes, 4)) << c.name;
        EXPECT_EQ(text_of(bytes), c.bytes) << c.name;
        EXPECT_EQ(log.count(LOGLEVEL_Error, "failed to write rating to XMP data"), c.error_line ? 1u : 0u)
            << c.name << log.text();
    }
}

// ---- the rating ----

TEST_F(MetadataTest, RatingGoesToXmpOnly) {
    // No rating yet, an existing rating to be replaced, and another container.
    for (const std::string& original :
         {bare_jpeg(), exiftool_write(bare_jpeg(), {"-XMP-xmp:Rating=1"}), bare_png()}) {
        BufferScope bytes;
        ASSERT_TRUE(buffer_set(bytes, original.data(), original.size()));
        ASSERT_TRUE(exif_write_rating_xmp(bytes, 4));
        const std::string out = text_of(bytes);
        EXPECT_EQ(exiftool_tag(out, "XMP-xmp:Rating"), "4");
        EXPECT_EQ(exiftool_tag(out, "IFD0:Rating"), "") << "no EXIF rating is added";
        Read r;
        ASSERT_TRUE(read_bytes(r, out));
        EXPECT_EQ(r.exif.rating, 4u);
    }
}

TEST_F(MetadataTest, RatingFileIsSavedWholeOrKeptWhole) {
    TempDir dir;
    const std::string original = exiftool_write(bare_jpeg(), {"-EXIF:FNumber=2.8"});
    ASSERT_TRUE(dir.write("photo.jpg", original));
    ASSERT_TRUE(dir.write("notes.txt", "not a photo"));
    const String photo(dir.file("photo.jpg").c_str());

    {
        LogCapture log(LOGCATEGORY_Image);
        ASSERT_TRUE(exif_write_rating_file(photo, 5));
        EXPECT_EQ(log.count(LOGLEVEL_Info, "rating written to photo metadata: 5 " + dir.file("photo.jpg")),
                  1u)
            << log.text();
        EXPECT_EQ(exiftool_tag(*dir.read("photo.jpg"), "XMP-xmp:Rating"), "5");
        // Saving the rating has to keep the metadata that was already there.
        EXPECT_EQ(exiftool_tag(*dir.read("photo.jpg"), "ExifIFD:FNumber"), "2.8");
    }
    // The state after the successful save, which the failing save below has to leave byte for
    // byte.
    const std::string rated = *dir.read("photo.jpg");

    // The save fails at the rename: the old file stays whole.
    filehooks().rename = [](const char*, const char*) {
        errno = EIO;
        return -1;
    };
    {
        LogCapture log(LOGCATEGORY_Image);
        EXPECT_FALSE(exif_write_rating_file(photo, 2));
        EXPECT_EQ(
            log.count(LOGLEVEL_Warning, "failed to save photo after rating update: " + dir.file("photo.jpg")),
            1u)
            << log.text();
    }
    // The hook has to go before the cases below, whose failures should come from loading and from
    // writing the metadata and not from the rename.
    filehooks_reset();
    EXPECT_EQ(*dir.read("photo.jpg"), rated);
    EXPECT_EQ(dir.list(), "notes.txt photo.jpg") << "no temporary left behind";

    struct Case {
        std::string path;
        // The start of the expected message; the path is appended when it is compared.
        const char* line;
    };
    const Case cases[] = {
        {dir.file("missing.jpg"), "failed to load photo for rating update: "},
        {dir.file("notes.txt"), "failed to write rating to photo metadata: "},
    };
    for (const Case& c : cases) {
        LogCapture log(LOGCATEGORY_Image);
        EXPECT_FALSE(exif_write_rating_file(String(c.path.c_str()), 3)) << c.path;
        EXPECT_EQ(log.count(LOGLEVEL_Warning, c.line + c.path), 1u) << log.text();
    }
    // When the rating cannot be written into the bytes, the file is not saved at all.
    EXPECT_EQ(*dir.read("notes.txt"), "not a photo");
}

TEST_F(MetadataTest, AFileCannotRedirectTheStandardNamespaces) {
    // A packet that names other URIs with the standard prefixes and the standard URI with another
    // prefix, as a damaged or hostile file may.
    TempDir dir;
    // "xmp" and "dc" are bound to foreign addresses here, and "zz" to the EXIF address without its
    // closing slash, which exiv2 adds when it registers a namespace.
    ASSERT_TRUE(dir.write("packet.xmp",
                          "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                          "<rdf:Description rdf:about='' xmlns:xmp='http://example.com/not-xmp/' "
                          "xmlns:dc='http://example.com/not-dc/' xmlns:zz='http://ns.adobe.com/exif/1.0'>"
                          "<xmp:Rating>2</xmp:Rating><dc:title>t</dc:title><zz:FNumber>4/1</zz:FNumber>"
                          "</rdf:Description></rdf:RDF></x:xmpmeta>"));
    const std::string hostile = exiftool_write(bare_jpeg(), {"-xmp<=" + dir.file("packet.xmp")});
    ASSERT_FALSE(hostile.empty());
    Read r;
    // The result does not matter. The read is there so that the packet's namespaces pass through
    // exiv2's process-wide table before an unrelated photo is handled.
    read_bytes(r, hostile);

    // From here on a different photo is used, so a wrong namespace in its output could only have
    // come from the table.
    BufferScope bytes;
    const std::string clean = bare_jpeg();
    ASSERT_TRUE(buffer_set(bytes, clean.data(), clean.size()));
    ASSERT_TRUE(exif_write_rating_xmp(bytes, 4));
    Texts list({"", "", "", "Artist"});
    ASSERT_TRUE(exif_write_fields(bytes, list.list));
    const std::string out = text_of(bytes);
    EXPECT_EQ(exiftool_tag(out, "XMP-xmp:Rating"), "4") << "the rating left the standard namespace";
    EXPECT_EQ(exiftool_tag(out, "XMP-dc:Creator"), "Artist");
    // The reading direction too: both values exist in XMP alone, so they are found only if the
    // standard prefixes still lead to the standard addresses.
    Read back;
    ASSERT_TRUE(
        read_bytes(back, exiftool_write(bare_jpeg(), {"-XMP-exif:FNumber=5.6", "-XMP-xmp:Rating=1"})));
    EXPECT_EQ(str(back.exif.aperture), "5.6");
    EXPECT_EQ(back.exif.rating, 1u);
}

// A photo's XMP may use namespaces exiv2 does not know, which it registers in its process-wide
// table. A read removes them again, and a save keeps them only until its write is done (the photo's
// own properties are written back with them): the table never grows with the photos read, and one
// photo's namespaces never carry into the next.
TEST_F(MetadataTest, NamespacesAPhotoBringsLeaveTheTableAfterItsReadAndItsSave) {
    TempDir dir;
    ASSERT_TRUE(dir.write("packet.xmp",
                          "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF "
                          "xmlns:rdf='http://www.w3.org/1999/02/22-rdf-syntax-ns#'>"
                          "<rdf:Description rdf:about='' xmlns:xmp='http://ns.adobe.com/xap/1.0/' "
                          "xmlns:studio='http://example.com/studio/1.0/' "
                          "xmlns:set='http://example.com/set/2.0/'>"
                          "<xmp:Rating>3</xmp:Rating><studio:Shoot>Spring</studio:Shoot>"
                          "<set:Table>Four</set:Table></rdf:Description></rdf:RDF></x:xmpmeta>"));
    const std::string photo = exiftool_write(bare_jpeg(), {"-xmp<=" + dir.file("packet.xmp")});
    // Makes sure that exiftool carried the foreign namespaces into the JPEG; without them the
    // checks of the table would pass and prove nothing.
    ASSERT_NE(photo.find("http://example.com/studio/1.0/"), std::string::npos);
    // The size is compared with this starting point and not with a fixed number, because exiv2
    // fills the table with its own namespaces and other code may have added to it.
    const Exiv2::XmpProperties::NsRegistry before = Exiv2::XmpProperties::nsRegistry_;

    // Repeating shows that a namespace that was removed can be registered again by the next read
    // or save, and that the photo's properties still survive.
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        Read r;
        ASSERT_TRUE(read_bytes(r, photo));
        EXPECT_EQ(r.exif.rating, 3u);
        EXPECT_EQ(Exiv2::XmpProperties::nsRegistry_.size(), before.size()) << "after a read";

        BufferScope bytes;
        ASSERT_TRUE(buffer_set(bytes, photo.data(), photo.size()));
        ASSERT_TRUE(exif_write_rating_xmp(bytes, 5));
        const std::string out = text_of(bytes);
        EXPECT_EQ(exiftool_tag(out, "XMP-xmp:Rating"), "5");
        EXPECT_NE(out.find("Spring"), std::string::npos) << "the photo's own property was lost in the save";
        EXPECT_NE(out.find("http://example.com/set/2.0/"), std::string::npos);
        EXPECT_EQ(Exiv2::XmpProperties::nsRegistry_.size(), before.size()) << "after a save";
    }
}

// ---- damaged files ----

TEST_F(MetadataTest, DamagedFilesNeverCrashOrWriteToStandardError) {
    const std::string fixtures[] = {
        exiftool_write(bare_jpeg(), SHOOTING_VALUES),
        exiftool_write(bare_png(), SHOOTING_VALUES),
        exiftool_write(bare_tiff(), SHOOTING_VALUES),
        cr3_with_metadata(6),
    };
    // A fixed seed gives the same damage in each run, so a failure can be repeated.
    std::mt19937 random(54);
    u32 reads = 0;
    const std::string err = stderr_of([&] {
        // The engine's own messages go to the log at Verbose and Warning; keep them out of the
        // test output.
        log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning | LOGLEVEL_Error | LOGLEVEL_Verbose, LOGCATEGORY_Image,
                      false);
        for (const std::string& fixture : fixtures) {
            // Cuts each file at about 97 places at most, starting with the empty file. A file of
            // 1000 bytes has a step of 1 + 10 = 11 and is read at lengths 0, 11, 22 and so on up
            // to 990, which makes 91 reads.
            for (size_t cut = 0; cut < fixture.size(); cut += 1 + fixture.size() / 97) {
                Read r;
                read_bytes(r, fixture.substr(0, cut));
                reads++;
            }
            for (int round = 0; round < 60; round++) {
                std::string damaged = fixture;
                // The value combined by exclusive or lies between 1 and 255, so a flip does change
                // its byte. The places lie within the first 2048 bytes, or within the whole file
                // when it is shorter.
                for (int flips = 0; flips < 4; flips++)
                    damaged[random() % std::min<size_t>(damaged.size(), 2048)] ^= char(1 + random() % 255);
                Read r;
                // The result is ignored here and in the write below, since a damaged file may
                // still be readable. What counts is that the process survives and standard error
                // stays empty.
                read_bytes(r, damaged);
                reads++;
                BufferScope bytes;
                buffer_set(bytes, damaged.data(), damaged.size());
                // One text that is not empty is enough; with four empty ones the file would not be
                // opened.
                Texts list({"c", "", "", ""});
                exif_write_fields(bytes, list.list);
            }
        }
        log_set_level(LOGLEVEL_Info | LOGLEVEL_Warning | LOGLEVEL_Error, LOGCATEGORY_Image, true);
    });
    // Guards against loops that hardly ran. The damage rounds alone give 4 * 60 = 240 reads, so
    // the cuts have to supply the rest.
    EXPECT_GT(reads, 400u);
    EXPECT_EQ(err, "") << "the engine wrote to standard error";
}

// ---- threads ----

TEST_F(MetadataTest, ThreadsReadAndWriteAtOnce) {
    const std::string jpeg = exiftool_write(bare_jpeg(), SHOOTING_VALUES);
    const std::string png = exiftool_write(bare_png(), SHOOTING_VALUES);
    ASSERT_FALSE(jpeg.empty());
    ASSERT_FALSE(png.empty());
    // Two texts in each of 4 * 8 rounds would otherwise give 64 lines. The level is changed before
    // the threads start and set back after they have ended.
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Image, false); // one line per written field
    constexpr int THREADS = 4;
    // Each thread counts in its own element, so no lock is needed, and the main thread reads the
    // numbers after the joins.
    int failures[THREADS] = {};
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; t++) {
        threads.emplace_back([&, t] {
            // Odd threads work on the PNG and even ones on the JPEG, so both formats are handled
            // at the same time.
            const std::string& source = t % 2 ? png : jpeg;
            for (int round = 0; round < 8; round++) {
                Read r;
                if (!read_bytes(r, source) || str(r.exif.aperture) != "2.8" || r.exif.rating != 3)
                    failures[t]++;
                BufferScope bytes;
                buffer_set(bytes, source.data(), source.size());
                // Unique to the thread and the round, so text that leaked from another thread or
                // an earlier round is noticed when it is read back.
                const std::string comment = "thread " + std::to_string(t) + " round " + std::to_string(round);
                Texts list({comment, "", "", "artist"});
                Read back;
                // The order matters: fields first, then the rating into the same bytes, then the
                // read that has to find both. round % 6 runs from 0 to 5 and then 0 and 1, which
                // stays within the range the reader does not clamp.
                if (!exif_write_fields(bytes, list.list) || !exif_write_rating_xmp(bytes, u32(round % 6)) ||
                    !exif_read(back.exif, bytes) || str(back.exif.user_comment) != comment ||
                    back.exif.rating != u32(round % 6)) {
                    failures[t]++;
                }
            }
        });
    }
    for (std::thread& thread : threads)
        thread.join();
    log_set_level(LOGLEVEL_Info, LOGCATEGORY_Image, true);
    for (int t = 0; t < THREADS; t++)
        EXPECT_EQ(failures[t], 0) << "thread " << t;
}
