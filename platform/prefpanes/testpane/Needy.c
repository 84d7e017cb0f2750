/* A pane whose shared object needs libqxtesthelper.so, found through RUNPATH $ORIGIN. */
#include "platform/prefpanes/PaneInterface.h"

int qx_test_helper_value(void);

static void* create(const QxPaneHost* host) { return qx_test_helper_value() == 42 ? (void*)host : 0; }
static void destroy(void* pane) {}

static const QxPaneInterface kInterface = {QX_PANE_INTERFACE_VERSION, create, destroy};

const QxPaneInterface* qx_pane_interface(void) { return &kInterface; }
