// Stands in for libcurl.so.4 and defines none of libcurl's functions.
extern "C" __attribute__((visibility("default"))) int fake_libcurl_function() { return 0; }
