/* Defines a global int in a header, which therefore belongs in a single translation unit. */
int x = 1;
