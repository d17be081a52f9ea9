// ThreadSanitizer reads these suppressions when the test program starts. The image and barcode
// threads decode photos with OpenCV's image codecs, which load GDAL, whose own two internal
// mutexes are taken in both orders on one thread; and OpenCV's resize runs on oneTBB's worker
// pool, which is not built for ThreadSanitizer (its own frames then race with each other). Both
// reports are about those libraries, not ours, and would hide every later finding of the run.

#if defined(QM_TSAN_BUILD)
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n"
           "race:libtbb.so\n";
}
#endif
