// ThreadSanitizer reads these suppressions when the test program starts. OpenCV's image codecs
// load GDAL, whose own two internal mutexes are taken in both orders on one thread; that report
// is about GDAL's code, not ours, and would hide every later finding of the run.

#if defined(QM_TSAN_BUILD)
extern "C" const char* __tsan_default_suppressions() {
    return "deadlock:libgdal.so\n";
}
#endif
