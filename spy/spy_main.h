// concert spy: forwards the bytes between a cash register and a terminal and
// prints what crosses. argv[0] is "spy".
#pragma once

namespace concert_spy {

int spyMain(int argc, char **argv);

} // namespace concert_spy
