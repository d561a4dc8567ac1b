// The font configuration library keeps caches for the life of the process, which the leak checker
// of sanitizer builds reports once the test program ends. Those belong to the system, not to Kelvo.
// (One definition per test program; the file name makes it part of the roads' test program.)

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
