/*
 * Exits with 0 when vantri_init returns 1 and leaves the error text empty, else with 1.
 */
#include <vantri.h>

int main(void) {
    return vantri_init() == 1 && vantri_last_error()[0] == '\0' ? 0 : 1;
}
