#pragma once

#include <optional>

#include <QString>

#include "app/copy/error_context.h"
#include "app/copy/failure.h"
#include "app/copy/user_line.h"

namespace tovrin::app {

/// The line for any failure of an operation. `server` is the host (and port) of the address
/// the user typed; only the login and registration give it. Never fails.
UserLine errorLine(const Failure& failure, ErrorContext context, const QString& server = {});

/// The line a context falls back to.
UserLine contextLine(ErrorContext context);

/// The branch of `errorLine` for an ApiException.
UserLine apiLine(const Failure& failure, ErrorContext context, const QString& server = {});
/// The line of a server refusal code in a context; none when the code means nothing special there.
std::optional<UserLine> codeLine(const QString& code, ErrorContext context);
/// The branch of `errorLine` for a file-system failure.
UserLine fileLine(const Failure& failure, ErrorContext context);

/// The errno a file-system failure carries; none for other failures or when it carries none.
std::optional<int> osCodeOf(const Failure& failure);

/// The line for the code of an "error" frame refusing a chat action; never none.
UserLine chatRefusalLine(const QString& code);
/// The line for a refused outbox item; a missing code counts as the empty code.
UserLine outboxRefusalLine(const std::optional<QString>& code, bool voiceNote);
/// The line for a refused admin action; `name` is the target's display name (none or empty: unknown).
/// None for a code that is not one of the admin codes.
std::optional<UserLine> adminRefusalLine(const QString& code, const std::optional<QString>& name);
/// The line for a refusal to hand stream control to the viewer `name`.
UserLine controlRefusalLine(const QString& code, const QString& name);

}  // namespace tovrin::app
