#ifndef QX_PREFPANES_PANE_INTERFACE_H
#define QX_PREFPANES_PANE_INTERFACE_H
/*
 * The C interface between the settings application and a legacy preference pane.
 *
 * A pane's code is a shared object inside its pane bundle. It exports one function,
 *
 *     const QxPaneInterface* qx_pane_interface(void);
 *
 * which returns a table that lives as long as the shared object (a static table). The
 * application loads the object with dlopen (RTLD_NOW | RTLD_LOCAL) after a preflight,
 * checks `version`, and calls `create` once per pane object. Pane code is never
 * unloaded.
 *
 * Threads: the application calls the table's functions on the main thread or on a
 * thread of its service pool, one call at a time per pane. A pane may call the host's
 * functions from any thread, also from inside a call of its own.
 *
 * Requests: `willSelect` and `reloadMainView` carry a request number. The pane answers
 * each request once, now or later, with `host->reply` (success) or `host->fail` (an
 * error; the text may be NULL). Answers to unknown or already answered requests are
 * ignored. A request that is never answered leaves its caller waiting.
 *
 * Unselecting: `shouldUnselect` returns QX_PANE_UNSELECT_NOW, _CANCEL or _LATER. After
 * LATER the pane calls `host->finishUnselect` once it knows: 1 lets the switch go on,
 * 0 cancels it.
 *
 * Lifetime: the host table passed to `create` stays valid until `destroy` returns; the
 * pane must not call it afterwards. Strings passed to the pane are valid only during
 * the call.
 *
 * Every function pointer except `create` and `destroy` may be NULL:
 *   willSelect NULL      the pane is ready at once (as if it had replied 0);
 *   shouldUnselect NULL  QX_PANE_UNSELECT_NOW;
 *   reloadMainView NULL  the reload succeeds at once;
 *   mainView NULL        the pane has no view handle;
 *   any other NULL       the message is dropped.
 *
 * Pure C (C99); include it from C or C++.
 */

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#define QX_PANE_INTERFACE_VERSION 1u
#define QX_PANE_INTERFACE_SYMBOL "qx_pane_interface"

/* Answers of shouldUnselect. */
#define QX_PANE_UNSELECT_CANCEL 0
#define QX_PANE_UNSELECT_NOW 1
#define QX_PANE_UNSELECT_LATER 2

typedef uint64_t QxPaneRequest;

typedef struct QxPaneHost {
  uint32_t version;       /* QX_PANE_INTERFACE_VERSION */
  void* context;          /* the host's own; pass it back unchanged */
  const char* bundlePath; /* the pane bundle's folder */
  const char* identifier; /* the pane bundle's identifier; NULL when it has none */

  void (*reply)(void* context, QxPaneRequest request, int64_t value);
  void (*fail)(void* context, QxPaneRequest request, const char* errorText);
  void (*finishUnselect)(void* context, int proceed);
} QxPaneHost;

typedef struct QxPaneInterface {
  uint32_t version; /* QX_PANE_INTERFACE_VERSION */

  /* Makes one pane object; NULL when it cannot. */
  void* (*create)(const QxPaneHost* host);
  void (*destroy)(void* pane);

  void (*willSelect)(void* pane, QxPaneRequest request);
  void (*didSelect)(void* pane);
  int (*shouldUnselect)(void* pane);
  void (*willResignActive)(void* pane);
  void (*willUnselect)(void* pane);
  void (*didUnselect)(void* pane);
  void (*reloadMainView)(void* pane, QxPaneRequest request);

  void (*revealElement)(void* pane, const char* key);
  /* An inter-application event: its four-character type code and its flattened bytes. */
  void (*handleOpenParameter)(void* pane, uint32_t descriptorType, const uint8_t* data, size_t length);
  void (*openDocument)(void* pane, const char* path);

  /* The pane's main view, an opaque handle of the pane's own (may be NULL). */
  void* (*mainView)(void* pane);
} QxPaneInterface;

typedef const QxPaneInterface* (*QxPaneInterfaceFunction)(void);

#ifdef __cplusplus
}
#endif

#endif /* QX_PREFPANES_PANE_INTERFACE_H */
