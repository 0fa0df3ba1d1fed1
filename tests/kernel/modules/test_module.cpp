// A small shared library for the module loader tests: five routines r1 to
// r5, each answering its own number.
extern "C" {
int r1() { return 1; }
int r2() { return 2; }
int r3() { return 3; }
int r4() { return 4; }
int r5() { return 5; }
}
