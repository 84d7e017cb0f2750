/* A library that the "needy" test pane links against. It is built into a folder that no
 * pane's search path names, so the pane's preflight only finds it when a test copies it
 * beside the pane. */
int qx_test_helper_value(void) { return 42; }
