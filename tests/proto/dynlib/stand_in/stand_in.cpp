// A library of one function, none of OpenSSL's.
extern "C" int on_demand_stand_in() { return 1; }
