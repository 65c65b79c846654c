/* Stand-in for the native translation library: built into
 * mirzel.linux.x86_64.so when the demo packs the release. */
const char* mirzel_version(void) { return "2.1.0"; }
