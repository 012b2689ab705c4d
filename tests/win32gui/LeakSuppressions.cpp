// What the leak checker of the sanitizer build is not to report in the GUI test programs:
// fontconfig keeps its configuration and font patterns for the life of the process (what the
// first font match builds), as every Xft program does.
extern "C" const char *__lsan_default_suppressions()
{
    return "leak:libfontconfig.so\n";
}
