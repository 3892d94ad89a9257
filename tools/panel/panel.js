// A stand-in until the page itself lands.
