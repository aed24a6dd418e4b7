// A shared library that loads fine but is no effect.
extern "C" int NotTheEntryPoint() { return 0; }
