// empty.cpp — the one source of a module library that has no sources yet.
