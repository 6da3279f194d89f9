// A shared library without the plug-in entry point.
extern "C" int kovadash_something_else() { return 1; }
