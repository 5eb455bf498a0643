// AddressSanitizer's defaults for the fuzz targets. It fills the first 4 KiB of every
// allocation with a pattern; the targets allocate much and the fill only costs time (a third of
// the recorder target's).
extern "C" const char* __asan_default_options();
extern "C" const char* __asan_default_options() {
    return "max_malloc_fill_size=0";
}
