# Writes OUTPUT, a C++ source that holds the bytes of INPUT as the Live Tune page constant.
file(READ ${INPUT} hex HEX)
string(LENGTH "${hex}" hexlen)
math(EXPR size "${hexlen} / 2")
string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
file(WRITE ${OUTPUT}
"// Generated from overlay/live_tune.html at build time.\n#include \"app/backend/overlay/live_tune_page.h\"\nnamespace korvane {\nnamespace {\nconst char kPage[${size} + 1] = {${bytes}0};\n}  // namespace\nconst std::string_view LIVE_TUNE_HTML(kPage, ${size});\n}  // namespace korvane\n")
