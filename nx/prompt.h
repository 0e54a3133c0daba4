#pragma once

// Warn on an interactive terminal that this is a pre-release and ask to go
// on: 1 to continue, 0 when the user declined. Not a terminal: 1, silently.
int prerelease_warning(void);
