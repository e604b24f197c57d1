// Defines five independent global ints, set to the constants 1 to 5 before main runs.
int a = 1;
int b = 2;
int c = 3;

int d = 4;
int e = 5;
