// The whole firmware: it starts and waits.
void _start(void) {
    for (;;) {
    }
}
