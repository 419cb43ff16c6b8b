"""A TCP forwarder for the network lab: LISTEN (host:port) to TARGET (host:port), so that a
server that listens on loopback only in one namespace is reached from the other across the link.
Writes READY_FILE once it listens."""
import asyncio
import sys


def split(address):
    host, port = address.rsplit(':', 1)
    return host, int(port)


async def pipe(reader, writer):
    try:
        while data := await reader.read(65536):
            writer.write(data)
            await writer.drain()
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main(listen, target, ready):
    async def accept(reader, writer):
        try:
            up_reader, up_writer = await asyncio.open_connection(*split(target))
        except OSError:
            writer.close()
            return
        # Small frames of live voice must not wait for more to fill a segment.
        for w in (writer, up_writer):
            sock = w.get_extra_info('socket')
            if sock is not None:
                import socket
                sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pipe(reader, up_writer), pipe(up_reader, writer))

    server = await asyncio.start_server(accept, *split(listen))
    with open(ready, 'w') as f:
        f.write('listening\n')
    async with server:
        await server.serve_forever()


if __name__ == '__main__':
    asyncio.run(main(*sys.argv[1:4]))
