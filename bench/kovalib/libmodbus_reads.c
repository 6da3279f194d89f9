/* The libmodbus client side of the benchmark: N single reads of 125 registers at 40000.
 * Usage: libmodbus_reads <port> <count>. Prints the seconds taken. */
#include <modbus/modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char **argv) {
    if (argc != 3) return 2;
    modbus_t *ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    if (!ctx || modbus_connect(ctx) != 0) return 1;
    modbus_set_slave(ctx, 1);
    uint16_t regs[125];
    long n = atol(argv[2]);
    struct timespec a, b;
    clock_gettime(CLOCK_MONOTONIC, &a);
    for (long i = 0; i < n; ++i)
        if (modbus_read_registers(ctx, 40000, 125, regs) != 125) return 1;
    clock_gettime(CLOCK_MONOTONIC, &b);
    printf("%.6f\n", (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9);
    modbus_close(ctx);
    modbus_free(ctx);
    return 0;
}
