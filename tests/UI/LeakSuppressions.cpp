// The font configuration library keeps caches for the life of the process, which the leak checker
// of sanitizer builds reports once the test program ends. Those belong to the system, not to Kelvo.
// (One definition per test program: tests/CMakeLists.txt adds a folder's LeakSuppressions.cpp to
// that folder's program alone.)

extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }
