// ThreadSanitizer reads these suppressions when the test program starts. OpenCV's image codecs
// load GDAL, whose own two internal mutexes are taken in both orders on one thread; that report
// is about GDAL's code, not ours, and would hide every later finding of the run. OpenCV's resize
// runs on oneTBB's worker pool; TBB is not built for ThreadSanitizer, which then reports races
// between TBB's own frames (its workers freeing and reading their arena's records), seen when
// resizes run on a thread of the test besides the main one.

#if defined(QM_TSAN_BUILD)
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n"
           "race:libtbb.so\n";
}
#endif
