/* Independent Modbus/TCP client of the simulator tests, on libmodbus: reads the marker and
 * model 1, writes DA with functions 6 and 16, checks the exception codes. Prints one line per
 * check and exits 0 when all hold. Usage: libmodbus_client <port> <unit> */
#include <errno.h>
#include <modbus.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

static int failures = 0;

static void check(int ok, const char* what) {
    printf("%s %s\n", ok ? "ok" : "FAIL", what);
    if (!ok) failures++;
}

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    modbus_t* ctx = modbus_new_tcp("127.0.0.1", atoi(argv[1]));
    modbus_set_slave(ctx, atoi(argv[2]));
    if (modbus_connect(ctx) != 0) {
        printf("FAIL connect: %s\n", modbus_strerror(errno));
        return 1;
    }
    uint16_t r[16];
    check(modbus_read_registers(ctx, 40000, 4, r) == 4 && r[0] == 0x4B6F && r[1] == 0x7661 &&
              r[2] == 1 && r[3] == 66,
          "marker and model 1 header");
    check(modbus_read_registers(ctx, 40004, 16, r) == 16 && r[0] == (('H' << 8) | 'a'),
          "model 1 Mn");
    check(modbus_write_register(ctx, 40068, 11) == 1, "function 6 to DA");
    check(modbus_read_registers(ctx, 40068, 1, r) == 1 && r[0] == 11, "DA reads back 11");
    uint16_t v = 12;
    check(modbus_write_registers(ctx, 40068, 1, &v) == 1, "function 16 to DA");
    check(modbus_read_registers(ctx, 40068, 1, r) == 1 && r[0] == 12, "DA reads back 12");
    check(modbus_read_registers(ctx, 39999, 1, r) == -1 && errno == EMBXILADD,
          "exception 2 before the map");
    check(modbus_write_register(ctx, 40002, 5) == -1 && errno == EMBXILADD,
          "exception 2 for a read-only point");
    check(modbus_read_input_registers(ctx, 40000, 1, r) == -1 && errno == EMBXILFUN,
          "exception 1 for function 4");
    modbus_close(ctx);
    modbus_free(ctx);
    return failures ? 1 : 0;
}
