#include "main/app.h"

int main() { return hm::runApplication(); }
