/* Entry point of the shared library. Loading and unloading need no set-up:
 * every table the codec uses is a constant. */
#ifdef _WIN32
#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved)
{
    (void)instance;
    (void)reason;
    (void)reserved;
    return TRUE;
}
#else
/* ELF shared objects need no entry point. */
typedef int korvax_no_entry_point;
#endif
