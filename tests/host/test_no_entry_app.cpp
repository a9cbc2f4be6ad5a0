// An app library built without the entry point, for the host's failed-start check.

#include <QtGlobal>

extern "C" Q_DECL_EXPORT int mervantole_not_the_entry() { return 0; }
