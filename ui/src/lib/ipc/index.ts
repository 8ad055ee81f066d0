export { Channel, emit, invoke, listen, onCloseRequested } from './bridge';
export * from './commands';
export * from './plugins';
