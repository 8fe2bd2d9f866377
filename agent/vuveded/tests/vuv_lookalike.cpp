// A process that waits until it is signalled, whatever its arguments: the look-alike of a format
// or file-system process in the clean-up tests.
#include <unistd.h>

int main()
{
    for (;;)
        ::pause();
}
