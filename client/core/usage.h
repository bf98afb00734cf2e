// The help text printed when no command is given or --help is asked for.
#pragma once

namespace aq {

// The complete usage text, ending with a newline; printed byte for byte.
const char* usageText();

}  // namespace aq
