// The program's entry point. Everything it calls is in the library.
int kvoservMain(int argc, char** argv);

int main(int argc, char** argv) { return kvoservMain(argc, argv); }
