/* The library Colorimeter needs. It is built into the build tree only and never staged,
 * so no pane search path finds it. */
int qx_missing_calibration(void) { return 1; }
