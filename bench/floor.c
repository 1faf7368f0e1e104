// The floor: a process that starts and ends, and nothing else.
int main(void) { return 0; }
