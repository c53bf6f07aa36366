// Transfer tests of the network queue against local servers.
