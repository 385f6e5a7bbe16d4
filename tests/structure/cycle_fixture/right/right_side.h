// A fixture of tests/structure: two folders that include each other.
#pragma once
#include "left/left_side.h"
// #include "right/not_an_include.h" is a comment, not an include.
