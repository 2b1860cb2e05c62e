# A pymodbus RTU server on a serial device (one end of a pty pair) with several slaves:
#   pymodbus_rtu_server.py DEVICE SLAVE:BASE [SLAVE:BASE ...]
# Holding and input registers 0..99 of each slave hold BASE + address.
import sys

from pymodbus.datastore import ModbusSequentialDataBlock, ModbusServerContext, ModbusSlaveContext
from pymodbus.server import StartSerialServer
from pymodbus.transaction import ModbusRtuFramer


def main():
    device = sys.argv[1]
    slaves = {}
    for pair in sys.argv[2:]:
        slave, base = (int(x) for x in pair.split(":"))
        values = [base + i for i in range(100)]
        slaves[slave] = ModbusSlaveContext(hr=ModbusSequentialDataBlock(0, values),
                                           ir=ModbusSequentialDataBlock(0, values), zero_mode=True)
    context = ModbusServerContext(slaves=slaves, single=False)
    print("ready", flush=True)
    StartSerialServer(context=context, port=device, framer=ModbusRtuFramer, baudrate=9600)


if __name__ == "__main__":
    main()
