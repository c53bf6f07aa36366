// Test servers for the network queue's transfer tests.
