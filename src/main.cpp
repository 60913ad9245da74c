// KROLookwatchServer: wiring only.
int main() { return 0; }
