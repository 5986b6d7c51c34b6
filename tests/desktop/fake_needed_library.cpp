// The library that one fake module needs; the test leaves it out on purpose.
extern "C" __attribute__((visibility("default"))) int fake_desktop_needed_function() { return 0; }
