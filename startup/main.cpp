// The program's entry point. Everything it calls is in the library.
int kvoservMain(int argc, char** argv);
[[noreturn]] void kvoservExit(int code);

int main(int argc, char** argv) { kvoservExit(kvoservMain(argc, argv)); }
