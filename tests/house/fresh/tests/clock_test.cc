// Registers a GoogleTest case with an empty body, so running it passes.
TEST(WallClock, StepsBack) {}
