/* A pane for the loader's tests. What it answers is set through the exported
 * qx_test_pane_* knobs; the tests reach them by dlopen of the same file. */

#include <stdlib.h>
#include <string.h>

#include "platform/prefpanes/PaneInterface.h"

/* Modes for answer(). SELECT_HOLD has no case of its own there: like any unlisted value it reaches
   the default branch, which parks the request. */
enum { SELECT_REPLY = 0, SELECT_FAIL = 1, SELECT_FAIL_NO_TEXT = 2, SELECT_HOLD = 3 };

/* The host table is borrowed: destroy frees only the Pane, so the host must stay valid for as long
   as the pane calls it. */
typedef struct Pane {
  const QxPaneHost* host;
} Pane;

static int64_t g_unselect = QX_PANE_UNSELECT_NOW;
static int64_t g_select = SELECT_REPLY;
static int64_t g_reload = SELECT_REPLY;
static int64_t g_create = 1;
static int64_t g_counts[16];
static char g_lastKey[256];
static char g_lastDocument[1024];
/* The pane created last. With A created before B, destroying A leaves B here; destroying B leaves
   NULL, not A. */
static Pane* g_last;
/* One slot only: holding a second request replaces the first. */
static QxPaneRequest g_held;
static int g_hasHeld;

/* A name's position is its slot in g_counts, so the list must not outgrow that array; the NULL
   ends the search in eventIndex. */
static const char* kEvents[] = {"create", "destroy", "willSelect", "didSelect", "shouldUnselect",
                                "willResignActive", "willUnselect", "didUnselect", "reload",
                                "reveal", "openParameter", "document", NULL};

static int eventIndex(const char* name) {
  for (int i = 0; kEvents[i] != NULL; ++i)
    if (strcmp(kEvents[i], name) == 0) return i;
  return -1;
}

/* The name must be in kEvents, since the index is used unchecked. */
static void count(const char* name) { g_counts[eventIndex(name)]++; }

/* strncpy writes no terminator when the text fills the space, so the last byte is set by hand.
   With 256 bytes, 255 are kept at most; NULL is stored as "". */
static void copy(char* to, size_t size, const char* from) {
  strncpy(to, from ? from : "", size - 1);
  to[size - 1] = 0;
}

/* Replies or fails before returning, except when holding; then the host hears nothing until
   qx_test_pane_answer_held. */
static void answer(Pane* p, QxPaneRequest request, int64_t mode) {
  switch (mode) {
    case SELECT_REPLY: p->host->reply(p->host->context, request, 7); break;
    case SELECT_FAIL: p->host->fail(p->host->context, request, "the pane is not ready"); break;
    case SELECT_FAIL_NO_TEXT: p->host->fail(p->host->context, request, NULL); break;
    default:
      g_held = request;
      g_hasHeld = 1;
      break;
  }
}

static void* create(const QxPaneHost* host) {
  /* Counted before the check, so a refused creation counts too. */
  count("create");
  if (!g_create) return NULL;
  Pane* p = (Pane*)calloc(1, sizeof(Pane));
  p->host = host;
  g_last = p;
  return p;
}
static void destroy(void* pane) {
  count("destroy");
  if (g_last == pane) g_last = NULL;
  free(pane);
}
static void willSelect(void* pane, QxPaneRequest request) {
  count("willSelect");
  answer((Pane*)pane, request, g_select);
}
static void didSelect(void* pane) { count("didSelect"); }
static int shouldUnselect(void* pane) {
  count("shouldUnselect");
  return (int)g_unselect;
}
static void willResignActive(void* pane) { count("willResignActive"); }
static void willUnselect(void* pane) { count("willUnselect"); }
static void didUnselect(void* pane) { count("didUnselect"); }
static void reloadMainView(void* pane, QxPaneRequest request) {
  count("reload");
  answer((Pane*)pane, request, g_reload);
}
static void revealElement(void* pane, const char* key) {
  count("reveal");
  copy(g_lastKey, sizeof g_lastKey, key);
}
static void handleOpenParameter(void* pane, uint32_t type, const uint8_t* data, size_t length) {
  count("openParameter");
}
static void openDocument(void* pane, const char* path) {
  count("document");
  copy(g_lastDocument, sizeof g_lastDocument, path);
}
/* The pane's own pointer serves as the view, which gives a non-null value that differs between
   live panes. */
static void* mainView(void* pane) { return pane; }

/* Filled by position, so the order must follow the fields of QxPaneInterface. */
static const QxPaneInterface kInterface = {
    QX_PANE_INTERFACE_VERSION, create, destroy, willSelect, didSelect, shouldUnselect,
    willResignActive, willUnselect, didUnselect, reloadMainView, revealElement,
    handleOpenParameter, openDocument, mainView};

const QxPaneInterface* qx_pane_interface(void) { return &kInterface; }

/* --- knobs ------------------------------------------------------------------------ */

void qx_test_pane_reset(void) {
  /* g_last is left alone, so a pane that is still alive can be reached after a reset. */
  g_unselect = QX_PANE_UNSELECT_NOW;
  g_select = SELECT_REPLY;
  g_reload = SELECT_REPLY;
  g_create = 1;
  memset(g_counts, 0, sizeof g_counts);
  g_lastKey[0] = 0;
  g_lastDocument[0] = 0;
  g_hasHeld = 0;
}

/* "unselect" (the answer), "select" and "reload" (0 reply, 1 fail, 2 fail without text,
 * 3 hold until qx_test_pane_answer_held), "create" (0: create gives NULL). */
void qx_test_pane_set(const char* key, int64_t value) {
  if (strcmp(key, "unselect") == 0) g_unselect = value;
  if (strcmp(key, "select") == 0) g_select = value;
  if (strcmp(key, "reload") == 0) g_reload = value;
  if (strcmp(key, "create") == 0) g_create = value;
}

/* Gives -1 for an unknown name, which keeps a misspelt event apart from one that never happened
   (0). */
int64_t qx_test_pane_count(const char* event) {
  int i = eventIndex(event);
  return i < 0 ? -1 : g_counts[i];
}

/* The text belongs to the pane or its host; copy it before a later event overwrites it. */
const char* qx_test_pane_last(const char* what) {
  if (strcmp(what, "reveal") == 0) return g_lastKey;
  if (strcmp(what, "document") == 0) return g_lastDocument;
  if (strcmp(what, "identifier") == 0) return g_last && g_last->host->identifier ? g_last->host->identifier : "";
  return "";
}

/* Answers the held request of the last pane (mode as for "select"); a second answer of
 * the same request exercises the host's at-most-once rule. */
void qx_test_pane_answer_held(int64_t mode) {
  /* The answer goes through g_last's host, so nothing can be sent once that pane is destroyed. */
  if (!g_hasHeld || g_last == NULL) return;
  answer(g_last, g_held, mode);
}

void qx_test_pane_finish_unselect(int proceed) {
  if (g_last != NULL) g_last->host->finishUnselect(g_last->host->context, proceed);
}
