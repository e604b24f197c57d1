/* Defines a global int, so at most one translation unit of a program can include it. */
int x = 1;
