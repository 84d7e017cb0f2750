/* Colorimeter: another developer's pane whose code needs libqxmissing.so.1, a library
 * that is never installed. Its preflight fails with "Library not loaded". */

#include <stdlib.h>

#include "platform/prefpanes/PaneInterface.h"

int qx_missing_calibration(void);

static void* create(const QxPaneHost* host) { return qx_missing_calibration() ? malloc(1) : NULL; }
static void destroy(void* pane) { free(pane); }

static const QxPaneInterface kInterface = {
    .version = QX_PANE_INTERFACE_VERSION,
    .create = create,
    .destroy = destroy,
};

const QxPaneInterface* qx_pane_interface(void) { return &kInterface; }
